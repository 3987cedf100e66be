// The signal's registry: what the test signal answers to each registry command, as a plain
// object over the wire records, without any stream or host. The signal role feeds it one
// decoded request with the caller's identity and gets the reply plus the roster pushes the
// request causes.
//
// Rules this registry keeps:
// - everything is scoped by tenant: a machine registered under one tenant is invisible to
//   requests of another;
// - list leaves the requester out and, like lookup, matches the asked rooms; where matches
//   the asked peers (and the room when one is given);
// - mail and chat mail are held per recipient and handed out in the recipient's next register
//   reply (in as many replies as the "held_repeat" switch says, one by default, as a signal
//   that cannot know whether a reply arrived may do); a caller may only deposit mail that
//   names itself as the sender;
// - a machine that unregisters keeps its contact codes: resolve still names it (with its last
//   addresses), so that a knock can be left for it; list, lookup and where no longer do;
// - a register that carries a current account assertion naming the caller joins that
//   account's roster and gets the roster back; roster rename/forget change it;
// - mailcode appends the request as one JSON line to a file instead of sending e-mail.
// Switches (see switches.h) can refuse a command, answer "unknown cmd" to list, replace the
// announced relays and warning, mark contact codes taken and corrupt handed-out boxes and
// signatures. The class guards its own state; any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json/gojson.h"
#include "core/wire/signal_records.h"

namespace zv::doubles {

using json::Json;

struct RegistryOptions {
  std::string signalVersion;
  std::vector<std::string> relays;  // announced in register replies unless switched
  std::string mailCodePath;         // where mailcode requests are appended; "" keeps none
  // Checks an account assertion's signature; unset accepts any non-empty one.
  std::function<bool(const wire::AccountAssert&)> verifyAssert;
  std::size_t maxHeldMail = 64;  // per recipient and kind
};

struct Caller {
  std::string peer;      // the authenticated peer id of the stream
  std::string observed;  // the address the caller connected from
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

struct RosterPushOrder {
  std::string peer;                // where to open the push stream
  std::vector<std::string> addrs;  // its registered addresses
  wire::RosterPush push;
};

struct RegistryOutcome {
  wire::RegistryResp resp;
  std::vector<RosterPushOrder> pushes;
};

class Registry {
 public:
  explicit Registry(RegistryOptions opts);

  RegistryOutcome handle(const wire::RegistryReq& req, const Caller& caller,
                         const json::Json& switches = json::Json::object());

  // The state as JSON for the control port: registrations, held mail, cards, accounts.
  json::Json dump() const;

 private:
  struct Machine {
    wire::RegistryListEntry entry;
    std::string tenant;
    std::vector<std::string> cards;
    std::chrono::system_clock::time_point at;
  };
  using Key = std::pair<std::string, std::string>;  // tenant, peer
  template <class T>
  struct Held {
    using Item = T;
    T item;
    int handedOut = 0;
  };

  RegistryOutcome doRegister(const wire::RegistryReq& req, const Caller& caller,
                             const json::Json& sw);
  wire::RegistryResp doList(const wire::RegistryReq& req, const Caller& caller,
                            const json::Json& sw);
  wire::RegistryResp doLookup(const wire::RegistryReq& req, const Caller& caller);
  wire::RegistryResp doResolve(const wire::RegistryReq& req);
  wire::RegistryResp doWhere(const wire::RegistryReq& req, const json::Json& sw);
  wire::RegistryResp doMail(const wire::RegistryReq& req, const Caller& caller);
  wire::RegistryResp doChatMail(const wire::RegistryReq& req, const Caller& caller);
  wire::RegistryResp doMailCode(const wire::RegistryReq& req, const Caller& caller);
  RegistryOutcome doRoster(const wire::RegistryReq& req, const Caller& caller);

  // The account named by a current assertion for the caller, or "".
  std::string accountOf(const std::optional<wire::AccountAssert>& a, const Caller& caller) const;
  std::vector<wire::RosterEntry> rosterOf(const std::string& account) const;
  std::vector<RosterPushOrder> pushesFor(const std::string& account, const std::string& tenant,
                                         const std::string& except) const;
  wire::RegistryListEntry listed(const Machine& m, const json::Json& sw) const;

  const RegistryOptions opts_;
  mutable std::mutex mu_;
  std::map<Key, Machine> machines_;                            // guarded by mu_
  std::map<Key, Machine> departed_;                            // guarded by mu_: unregistered
  std::map<Key, std::vector<Held<wire::KnockMail>>> knocks_;   // guarded by mu_
  std::map<Key, std::vector<Held<wire::ChatMail>>> chatMail_;  // guarded by mu_
  std::map<Key, std::string> cards_;                           // (tenant, code) -> peer; mu_
  std::map<std::string, std::map<std::string, wire::RosterEntry>> accounts_;  // guarded by mu_
};

// Replaces the middle character of a text with another, so that base64 still decodes but
// the bytes (a box or a signature) no longer check.
std::string corrupted(std::string s);

}  // namespace zv::doubles
