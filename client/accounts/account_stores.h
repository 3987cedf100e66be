// The account's small stores:
// - AssertStore: this machine's account assertion ("zarvane-assert.json", 0600), sent with
//   every registration and roster request while it is current;
// - RosterStore: the account's machines as the signal last gave them (memory only);
// - AccountCacheFile: the account's machine list as last fetched
//   ("zarvane-account-cache.json", 0600), so a restart can show the machines at once.
//
// Each store has its own lock; any thread may call any method.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/json/json_fwd.h"
#include "core/wire/signal_records.h"

namespace zv::accounts {

inline constexpr std::chrono::hours kAssertRenewWithin{6};

class AssertStore {
 public:
  explicit AssertStore(LogHook log = {}) : log_(std::move(log)) {}
  // `startZarvaneAssert`: records the path and loads the file. Signed out, an assertion left
  // on disk is discarded (and the file rewritten empty).
  void start(std::string path, bool signedIn);
  // The assertion when it is signed, names `peer` and has not expired at `now`.
  std::optional<wire::AccountAssert> current(std::string_view peer, WallTime now) const;
  // Unsigned, for another peer, or expiring within 6 h.
  bool stale(std::string_view peer, WallTime now) const;
  void put(wire::AccountAssert a);
  wire::AccountAssert get() const;
  // Single flight of renewals: false when one already runs.
  bool beginRenewal();
  void endRenewal();

 private:
  const LogHook log_;
  mutable std::mutex mu_;
  std::string path_;         // guarded by mu_
  wire::AccountAssert cur_;  // guarded by mu_
  bool renewing_ = false;    // guarded by mu_
};

class RosterStore {
 public:
  void put(std::vector<wire::RosterEntry> rows);
  std::vector<wire::RosterEntry> get() const;

 private:
  mutable std::mutex mu_;
  std::vector<wire::RosterEntry> rows_;  // guarded by mu_
};

// A roster push as it comes from the signal: at most 1 MiB of one JSON value.
inline constexpr std::size_t kMaxRosterPushBytes = 1 << 20;
Result<wire::RosterPush> decodeRosterPush(std::string_view bytes);

class AccountCacheFile {
 public:
  explicit AccountCacheFile(LogHook log = {}) : log_(std::move(log)) {}
  void setPath(std::string path);
  // The remembered rows when the file is for `email` (any when it names none) and at most
  // 7 days old at `now`; nullopt otherwise.
  std::optional<json::Json> load(std::string_view email, WallTime now) const;
  void remember(std::string_view email, const json::Json& rows, WallTime now);
  void forget();

 private:
  const LogHook log_;
  mutable std::mutex mu_;
  std::string path_;  // guarded by mu_
};

}  // namespace zv::accounts
