// The rows of the peer list and the rules that shape them: which peer groups a machine is in
// (`circleGroups`), its kind, the rows from local knowledge (`mergeKnownPeers`), local names,
// the order, and the registry's times. Pure functions over values; the list's sources are
// gathered by PeerList (peer_list.h).
//
// Kinds, in the order of the test: an own device is "device", else an other-app machine is
// "otherapp", else a contact is "contact", else "other". Rows sort by kind (device, contact,
// other, otherapp), online before offline, then by lower-cased name byte by byte; ties keep
// the order in which rows were appended.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/access/auth_user.h"
#include "core/base/clock.h"
#include "core/json/json_fwd.h"
#include "core/wire/signal_records.h"

namespace zv::peers {

inline constexpr std::chrono::seconds kOnlineWithin{90};
inline constexpr std::chrono::seconds kLeftAccountAfter{7 * 24 * 3600};

// `circlePeer`: one element of the "peers" array.
struct circlePeer {
  std::string peer, name, given;
  bool leftAccount = false;
  std::string os;
  bool online = false;
  std::string kind;
  std::int64_t lastSeen = 0;
  std::int64_t unread = 0;
};
json::Json toJson(const circlePeer& r);

// `circleGroups`' six collections.
struct PeerGroups {
  std::set<std::string> own, contacts, otherApp;
  std::map<std::string, std::string> hostNames;
  std::set<std::string> rooms;
  std::map<std::string, std::string> aliases;
};

// The groups from the signal's roster, the account's machine rows (a JSON array, or null when
// none were fetched; `verifies` says whether a "zarvane" row's bind signature holds, and only
// such a row counts as an own device) and the allowlist users. Later names win.
PeerGroups circleGroups(const std::vector<wire::RosterEntry>& roster, const json::Json& machines,
                        const std::function<bool(const json::Json& row)>& verifies,
                        const std::vector<access::AuthUser>& users);

std::string kindOf(const PeerGroups& g, std::string_view peer);
int kindRank(std::string_view kind);
void sortPeers(std::vector<circlePeer>& rows);

// The last 10 characters of the id (the whole id when shorter).
std::string shortId(std::string_view peer);
// The first of the candidates that is not blank once trimmed, unchanged; "" when none.
std::string firstNonBlank(std::initializer_list<std::string_view> candidates);

// `registeredRecently` and `parseRegistryUpdated` of a registry "updated" text (RFC 3339).
bool registeredRecently(std::string_view updated, WallTime now);
std::int64_t parseRegistryUpdated(std::string_view updated);

// What mergeKnownPeers reads besides the rows.
struct LocalFacts {
  std::vector<access::AuthUser> users;
  std::string self;
  std::int64_t now = 0;                                   // unix seconds
  std::set<std::string> leftAccount;                      // users the account stopped vouching for
  std::function<std::int64_t(std::string_view)> unread;   // may be empty
  std::function<std::string(std::string_view)> nickname;  // may be empty
};

// `mergeKnownPeers`: appends the allowlist users that have not expired (in user id order)
// and the own devices, each when valid, not this machine and not listed yet; then marks
// "left_account" and applies local names (nickname, else account alias) to every row.
std::vector<circlePeer> mergeKnownPeers(std::vector<circlePeer> rows, const PeerGroups& g,
                                        const LocalFacts& f);

// A row of a registry entry ("list" or "where"): `hostName` is tried before the entry's own.
circlePeer rowOfEntry(const wire::RegistryListEntry& e, std::string_view hostName,
                      const PeerGroups& g, WallTime now,
                      const std::function<std::int64_t(std::string_view)>& unread);

}  // namespace zv::peers
