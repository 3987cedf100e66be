/*
 * Checks the row rules one at a time on hand-made values: kind, order, grouping, merging and
 * registry times. mergeKnownPeers drops ids that do not parse, so its test generates real ones
 * from keys, while the kind and order tests can use plain words because kindOf and sortPeers do
 * not parse ids. Generated ids differ on each run, so no expectation may depend on how they sort
 * against each other.
 */
#include "client/peers/peer_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text/gofmt.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::peers {
namespace {

std::string newRowId() {
  auto k = libp2p::PrivateKey::generateEd25519();
  return libp2p::PeerId::fromPublicKey(k->publicKey()).toBase58();
}

// "all" is in the three groups at once and must still be a device; "app+contact" shows that the
// other-app group is tested before the contacts.
TEST(PeerKinds, OwnDeviceWinsOverEveryOtherGroup) {
  PeerGroups g;
  g.own = {"both", "all"};
  g.contacts = {"both", "contact", "all", "app+contact"};
  g.otherApp = {"app", "all", "app+contact"};
  const struct {
    const char* peer;
    const char* kind;
  } cases[] = {{"both", "device"},  {"all", "device"},           {"contact", "contact"},
               {"app", "otherapp"}, {"app+contact", "otherapp"}, {"stranger", "other"}};
  for (const auto& c : cases) EXPECT_EQ(kindOf(g, c.peer), c.kind) << c.peer;
}

// Devices give 6 then 5, online first; contacts give 4, 3, 7 by name; others give 8 then 2. Row 1
// is online and still last, because kind outranks online.
TEST(PeerOrder, KindThenOnlineThenCaselessNameWithTiesInAppendOrder) {
  auto row = [](std::string id, std::string name, std::string kind, bool online) {
    circlePeer r;
    r.peer = std::move(id);
    r.name = std::move(name);
    r.kind = std::move(kind);
    r.online = online;
    return r;
  };
  std::vector<circlePeer> rows = {
      row("1", "zed", "otherapp", true), row("2", "b", "other", false),
      row("3", "Bee", "contact", false), row("4", "alpha", "contact", false),
      row("5", "Z", "device", false),    row("6", "y", "device", true),
      row("7", "bee", "contact", false), row("8", "a", "other", true),
  };
  sortPeers(rows);
  std::string order;
  for (const auto& r : rows) order += r.peer;
  // "Bee" and "bee" compare equal once lower-cased and keep their order.
  EXPECT_EQ(order, "65437821");
}

// The verifier here accepts a row that has an "ok" key, so only a passes. b is refused as an own
// device and its host is ignored, yet the allowlist still makes it a contact. d has a role that no
// branch handles and lands in no group.
TEST(PeerGroupsFromSources, OnlyVerifiedAccountRowsAreOwnDevicesAndAccountNamesWin) {
  const std::string a = newRowId(), b = newRowId(), c = newRowId(), d = newRowId();
  std::vector<wire::RosterEntry> roster = {{a, "roster-host", "roster-alias", "room1", 0, 0}};
  json::Json machines = json::Json::array();
  machines.push_back({{"peer", a},
                      {"role", " zarvane "},
                      {"host", " acct-host "},
                      {"alias", "acct-alias"},
                      {"room", "code"},
                      {"ok", true}});
  machines.push_back({{"peer", b}, {"role", "zarvane"}, {"host", "forged"}});  // does not verify
  machines.push_back({{"peer", c}, {"host", "sibling"}});                      // no role
  machines.push_back({{"peer", d}, {"role", "something"}});
  machines.push_back("not an object");
  std::vector<access::AuthUser> users(1);
  users[0].userId = b;
  const auto g = circleGroups(
      roster, machines, [](const json::Json& r) { return r.contains("ok"); }, users);
  EXPECT_EQ(g.own, std::set<std::string>{a});
  EXPECT_EQ(g.otherApp, std::set<std::string>{c});
  EXPECT_EQ(g.contacts, std::set<std::string>{b});
  EXPECT_EQ(g.hostNames.at(a), "acct-host");
  EXPECT_EQ(g.aliases.at(a), "acct-alias");
  EXPECT_EQ(g.hostNames.count(b), 0u);
  EXPECT_EQ(g.rooms.size(), 2u);  // the roster's room unchanged, the account's code as an id
  EXPECT_TRUE(g.rooms.contains("room1"));
}

// Three candidates are refused besides the one already listed: the expired user (10 is before
// 100), this machine, and the id that does not parse. That leaves the listed row, the user and the
// own device, in that order.
TEST(PeerMerge, LocalRowsSkipTheListedExpiredInvalidAndSelfAndTakeLocalNames) {
  const std::string self = newRowId(), listed = newRowId(), user = newRowId(), expired = newRowId(),
                    own = newRowId();
  PeerGroups g;
  g.own = {own, self, "not-a-peer-id"};
  g.contacts = {user, expired, listed};
  g.aliases[own] = "study";
  std::vector<access::AuthUser> users(3);
  users[0].userId = user;
  users[0].label = "  laptop ";
  // The user's kind field becomes the row's os; the row's own kind comes from the groups.
  users[0].kind = "Linux";
  users[0].lastSeen = 77;
  users[1].userId = expired;
  users[1].expires = 10;
  users[2].userId = listed;
  circlePeer first;
  first.peer = listed;
  first.name = "listed";
  first.kind = "contact";
  LocalFacts f{.users = users, .self = self, .now = 100, .leftAccount = {user}};
  f.nickname = [&](std::string_view p) { return p == listed ? std::string("mine") : ""; };
  const auto rows = mergeKnownPeers({first}, g, f);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "mine");
  EXPECT_EQ(rows[0].given, "listed");
  EXPECT_EQ(rows[1].peer, user);
  EXPECT_EQ(rows[1].name, "laptop");
  EXPECT_EQ(rows[1].os, "Linux");
  EXPECT_EQ(rows[1].lastSeen, 77);
  EXPECT_TRUE(rows[1].leftAccount);
  EXPECT_FALSE(rows[1].online);
  EXPECT_EQ(rows[2].peer, own);
  EXPECT_EQ(rows[2].kind, "device");
  EXPECT_EQ(rows[2].name, "study");  // the alias, over the id's tail
  EXPECT_EQ(rows[2].given, shortId(own));
  // Comparing the whole text also fixes the key order, and shows that "given" is absent when no
  // local name replaced the label.
  const auto j = toJson(rows[1]);
  EXPECT_EQ(
      j.dump(),
      R"({"peer":")" + user +
          R"(","name":"laptop","left_account":true,"os":"Linux","online":false,"kind":"contact","last_seen":77,"unread":0})");
}

// The margins of one second hold even if formatting drops the fraction: 89 seconds and a fraction
// is still under 90.
TEST(RegistryTimes, RecentWithinNinetySecondsAndAheadCountsAsRecent) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(registeredRecently(text::formatRFC3339(now - std::chrono::seconds(89)), now));
  EXPECT_FALSE(registeredRecently(text::formatRFC3339(now - std::chrono::seconds(91)), now));
  EXPECT_TRUE(registeredRecently(" " + text::formatRFC3339(now + std::chrono::hours(1)), now));
  EXPECT_FALSE(registeredRecently("yesterday", now));
  // Midnight UTC of that day is 1704153600; adding 3 h, 4 min and 5 s, which is 11045 seconds,
  // gives 1704164645.
  EXPECT_EQ(parseRegistryUpdated("2024-01-02T03:04:05Z"), 1704164645);
  EXPECT_EQ(parseRegistryUpdated("bad"), 0);
}

}  // namespace
}  // namespace zv::peers
