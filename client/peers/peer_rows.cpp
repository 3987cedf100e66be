/*
 * Sorts peers into groups, turns registry entries and local records into rows, and orders them.
 * circleGroups has to run first, since both row builders take the kind from its result. rowOfEntry
 * makes the registry's rows; mergeKnownPeers appends peers the registry did not give and then sets
 * local names on the whole list. sortPeers belongs after that, because a local name changes where
 * a row sorts. Nothing is kept between calls.
 */
#include "client/peers/peer_rows.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/room/room.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::peers {
namespace {

std::string textAt(const json::Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

bool validPeer(std::string_view id) { return libp2p::PeerId::parse(id).ok(); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can become.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// "given", "left_account" and "os" are left out when empty or false; the other keys are written
// even when they hold 0 or "".
json::Json toJson(const circlePeer& r) {
  json::Json j = json::Json::object();
  j["peer"] = r.peer;
  j["name"] = r.name;
  if (!r.given.empty()) j["given"] = r.given;
  if (r.leftAccount) j["left_account"] = true;
  if (!r.os.empty()) j["os"] = r.os;
  j["online"] = r.online;
  j["kind"] = r.kind;
  j["last_seen"] = r.lastSeen;
  j["unread"] = r.unread;
  return j;
}

PeerGroups circleGroups(const std::vector<wire::RosterEntry>& roster, const json::Json& machines,
                        const std::function<bool(const json::Json& row)>& verifies,
                        const std::vector<access::AuthUser>& users) {
  PeerGroups g;
  for (const auto& e : roster) {
    if (e.peer.empty()) continue;
    g.own.insert(e.peer);
    if (!e.host.empty()) g.hostNames[e.peer] = e.host;
    if (!e.alias.empty()) g.aliases[e.peer] = e.alias;
    if (!e.room.empty()) g.rooms.insert(e.room);
  }
  // Runs after the roster so that a non-blank host or alias here replaces the roster's, while a
  // blank one leaves it standing.
  if (machines.is_array()) {
    for (const auto& row : machines) {
      if (!row.is_object()) continue;
      const std::string peer = textAt(row, "peer");
      if (peer.empty()) continue;
      const std::string role = trimmed(textAt(row, "role"));
      const std::string host = trimmed(textAt(row, "host"));
      // A row that fails the check is dropped whole: it does not fall through to otherApp, and its
      // host, alias and room are not used.
      if (role == "zarvane") {
        // A row counts as this user's own machine only when its own key signed the binding.
        if (!verifies || !verifies(row)) continue;
        g.own.insert(peer);
        if (!host.empty()) g.hostNames[peer] = host;
        if (auto alias = trimmed(textAt(row, "alias")); !alias.empty()) g.aliases[peer] = alias;
        // The account row holds a room code while the roster already holds the id, so only this
        // one is converted before joining the same set.
        if (auto code = trimmed(textAt(row, "room")); !code.empty()) g.rooms.insert(room::ID(code));
      } else if (role == "listener" || role.empty()) {
        g.otherApp.insert(peer);
        if (!host.empty()) g.hostNames[peer] = host;
      }
    }
  }
  for (const auto& u : users) {
    if (!u.userId.empty()) g.contacts.insert(u.userId);
  }
  return g;
}

std::string kindOf(const PeerGroups& g, std::string_view peer) {
  const std::string p(peer);
  if (g.own.contains(p)) return "device";
  if (g.otherApp.contains(p)) return "otherapp";
  if (g.contacts.contains(p)) return "contact";
  return "other";
}

// An unknown kind shares the last rank with "otherapp".
int kindRank(std::string_view kind) {
  if (kind == "device") return 0;
  if (kind == "contact") return 1;
  if (kind == "other") return 2;
  return 3;
}

void sortPeers(std::vector<circlePeer>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const circlePeer& a, const circlePeer& b) {
    const int ka = kindRank(a.kind), kb = kindRank(b.kind);
    if (ka != kb) return ka < kb;
    if (a.online != b.online) return a.online;
    return lower(a.name) < lower(b.name);
  });
}

// The tail tells peers apart where the head would not: base58 ids of Ed25519 keys share the prefix
// "12D3KooW".
std::string shortId(std::string_view peer) {
  return std::string(peer.size() <= 10 ? peer : peer.substr(peer.size() - 10));
}

std::string firstNonBlank(std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates) {
    if (!text::trimSpace(c).empty()) return std::string(c);
  }
  return {};
}

// The limit is exclusive: 89 seconds ago is recent, exactly 90 is not. A time ahead of now gives a
// negative age and counts as recent, so a peer whose clock runs fast still shows as online. Text
// that does not parse is not recent.
bool registeredRecently(std::string_view updated, WallTime now) {
  auto t = text::parseRFC3339(text::trimSpace(updated));
  return t && now - *t < kOnlineWithin;
}

std::int64_t parseRegistryUpdated(std::string_view updated) {
  auto t = text::parseRFC3339(text::trimSpace(updated));
  return t ? unixSeconds(*t) : 0;
}

circlePeer rowOfEntry(const wire::RegistryListEntry& e, std::string_view hostName,
                      const PeerGroups& g, WallTime now,
                      const std::function<std::int64_t(std::string_view)>& unread) {
  circlePeer r;
  r.peer = e.peer;
  r.name = firstNonBlank({hostName, text::trimSpace(e.hostname), shortId(e.peer)});
  r.os = trimmed(e.os);
  r.online = registeredRecently(e.updated, now);
  r.kind = kindOf(g, e.peer);
  r.lastSeen = parseRegistryUpdated(e.updated);
  r.unread = unread ? unread(e.peer) : 0;
  return r;
}

std::vector<circlePeer> mergeKnownPeers(std::vector<circlePeer> rows, const PeerGroups& g,
                                        const LocalFacts& f) {
  // Grows with each added row, so an allowlist user who is also an own device gets one row, made
  // in the user pass but with kind "device".
  std::set<std::string> present;
  for (const auto& r : rows) present.insert(r.peer);
  auto add = [&](const std::string& id, std::string_view name, std::string_view os,
                 std::int64_t lastSeen) {
    if (id.empty() || present.contains(id) || id == f.self || !validPeer(id)) return;
    present.insert(id);
    // The row stays offline, since local knowledge does not show that the peer is registered now.
    circlePeer r;
    r.peer = id;
    r.name = firstNonBlank({text::trimSpace(name), shortId(id)});
    r.os = trimmed(os);
    r.kind = kindOf(g, id);
    r.lastSeen = lastSeen;
    r.unread = f.unread ? f.unread(id) : 0;
    rows.push_back(std::move(r));
  };
  std::vector<const access::AuthUser*> users;
  for (const auto& u : f.users) users.push_back(&u);
  std::sort(users.begin(), users.end(),
            [](const auto* a, const auto* b) { return a->userId < b->userId; });
  for (const auto* u : users) {
    // An expiry of 0 means none. With now at 100, a user expiring at 10 is skipped and one
    // expiring at 100 still counts.
    if (u->expires != 0 && u->expires < f.now) continue;
    auto host = g.hostNames.find(u->userId);
    add(u->userId, host != g.hostNames.end() ? host->second : u->label, u->kind, u->lastSeen);
  }
  for (const auto& id : g.own) {
    auto host = g.hostNames.find(id);
    add(id, host != g.hostNames.end() ? std::string_view(host->second) : std::string_view(), "", 0);
  }
  // Goes over the registry's rows as well as the ones just added, so this must follow both passes.
  for (auto& r : rows) {
    r.leftAccount = f.leftAccount.contains(r.peer);
    std::string local = f.nickname ? f.nickname(r.peer) : std::string();
    if (local.empty()) {
      if (auto a = g.aliases.find(r.peer); a != g.aliases.end()) local = a->second;
    }
    // The replaced name moves to "given": a row named "listed" with the nickname "mine" ends as
    // name "mine", given "listed". A local name equal to the current one leaves "given" empty.
    if (!local.empty() && local != r.name) {
      r.given = std::exchange(r.name, local);
    }
  }
  return rows;
}

}  // namespace zv::peers
