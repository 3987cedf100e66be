// The account's place in the listener: the assertion kept current (renewed when it has under
// 6 h left, one renewal at a time), roster requests to the signal, the account's machine list
// with its cache (fresh for 60 s, fetched by one caller at a time, served stale while the
// roster shows own machines, remembered on disk for the next start), the check that this
// machine is on its own account's list (re-claimed at most once a minute), account aliases,
// and the withdrawal at sign-out.
//
// Every call blocks; the HTTP handlers and the background tasks call in on their own threads.
// Any thread may call any method. The cache has its own lock and condition variable; the
// self-row state another lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "client/accounts/account_client.h"
#include "client/accounts/account_stores.h"
#include "client/accounts/bind_sig.h"

namespace zv::accounts {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kCacheFresh{60};
inline constexpr std::chrono::seconds kReclaimGap{60};
inline constexpr std::chrono::seconds kWithdrawLimit{8};
inline constexpr std::chrono::seconds kRenewLimit{20};
inline constexpr std::chrono::minutes kRenewEvery{10};

struct AccountAreaDeps {
  accountClient& client;
  // One registry exchange with the current signal (tenant and app filled in).
  std::function<Result<wire::RegistryResp>(wire::RegistryReq, Deadline)> ask;
  std::function<std::string()> self, serverName, roomToken;
  // Runs blocking work in the background (the listener's task group on the blocking pool).
  std::function<void(std::string name, std::function<void()> work)> background;
  // Settles the users the account admitted: keeps those in the set (clearing their mark) and
  // removes the others; returns (kept, removed). May be empty.
  std::function<std::pair<int, int>(const std::set<std::string>& keep)> settleAccountGrants;
  const Clock& clock;
  LogHook log;
};

class AccountArea {
 public:
  explicit AccountArea(AccountAreaDeps d);

  accountClient& client() { return d_.client; }
  // Records the state files' paths ("" for none), loads the assertion and seeds the machine
  // list from the cache file.
  void start(std::string assertPath, std::string cachePath);

  // The assertion registrations carry, when it is current for this machine.
  std::optional<wire::AccountAssert> currentAssert() const;
  wire::AccountAssert storedAssert() const { return asserts_.get(); }
  void refreshAssertion(Deadline deadline);

  std::vector<wire::RosterEntry> roster() const { return roster_.get(); }
  void putRoster(std::vector<wire::RosterEntry> rows) { roster_.put(std::move(rows)); }
  // A push's bytes, already known to come from the current signal.
  void acceptRosterPush(std::string_view bytes);
  // `askRoster`: "forget" or "rename" at the signal, with the current assertion.
  Status askRoster(std::string_view kind, std::string_view target, std::string_view alias,
                   Deadline deadline);

  // `accountMachines`: null JSON when signed out; the cached rows, or a fresh fetch.
  json::Json machines(Deadline deadline);
  void forgetAccountCache();
  bool verifies(const json::Json& row) const { return verifyMachineRow(row, d_.client.email()); }

  Status renameOwnMachine(const std::string& peer, const std::string& name, Deadline deadline);
  // Everything of the sign-out before the local one: the signal's roster and the service
  // forget this machine, the local account data is cleared, the account's contacts settled.
  void withdrawFromAccount(const std::set<std::string>& keep, Deadline deadline);
  Status rebindSelf();
  // Runs blocking work in the background (with the area's runner).
  void runInBackground(std::string name, std::function<void()> work) {
    if (d_.background) d_.background(std::move(name), std::move(work));
  }

 private:
  Result<json::Json> machinesOnce(Deadline deadline);
  void checkSelfRow(const json::Json& rows);

  AccountAreaDeps d_;
  AssertStore asserts_;
  RosterStore roster_;
  AccountCacheFile cacheFile_;

  std::mutex cacheMu_;
  std::condition_variable cacheCv_;
  std::optional<json::Json> cache_;                  // guarded by cacheMu_
  std::chrono::steady_clock::time_point cacheAt_{};  // guarded by cacheMu_
  bool flight_ = false;                              // guarded by cacheMu_
  std::uint64_t flightsDone_ = 0;                    // guarded by cacheMu_

  std::mutex selfMu_;
  int misses_ = 0;                                                    // guarded by selfMu_
  std::optional<std::chrono::steady_clock::time_point> lastReclaim_;  // guarded by selfMu_
};

}  // namespace zv::accounts
