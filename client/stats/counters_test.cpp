/*
 * Checks the session bookkeeping per user and the traffic counts per dialer, with no network and
 * no real clock. The peer tests drive one peerStats through note, resolve and drop calls, move a
 * hand-set time between them and read the result from a snapshot. The tracker tests compare what
 * the hook received with the rows that were stored.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/stats/peer_stats.h"
#include "client/stats/traffic_tracker.h"

namespace zv::stats {
namespace {

class PeerStatsTest : public ::testing::Test {
 protected:
  std::int64_t now_ = 1000;
  peerStats stats_{[this] { return now_; }};
  // Takes a fresh snapshot per call, so the result reflects now_ at that moment. An unknown user
  // gives a default record; the insertion happens in the temporary map, not in stats_.
  peerStat of(const std::string& user) { return stats_.Snapshot()[user]; }
};

// Opened at 1000; the drop at 1010 leaves one connection open, the drop at 1030 ends the session,
// hence a length of 30.
TEST_F(PeerStatsTest, SessionEndsWhenThePeersLastConnectionCloses) {
  stats_.noteConn("P", "U");
  stats_.noteConn("P", "U");  // a second connection of the same peer
  now_ += 10;
  stats_.dropConn("P");
  EXPECT_TRUE(of("U").Connected);
  EXPECT_EQ(of("U").Sessions, 0);
  now_ += 20;
  stats_.dropConn("P");
  auto s = of("U");
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Sessions, 1);
  EXPECT_EQ(s.LastFor, 30);
  EXPECT_EQ(s.LastSeen, 1030);
  EXPECT_EQ(s.Since, 0);
}

TEST_F(PeerStatsTest, ConnectedSnapshotShowsTheRunningSession) {
  stats_.noteConn("P", "U");
  now_ += 10;
  auto s = of("U");
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Since, 1000);
  EXPECT_EQ(s.LastFor, 10);
  // "last_seen" is absent because no session has ended yet, while zero byte and session counts are
  // still written.
  EXPECT_EQ(toJson(s).dump(),
            R"({"connected":true,"since":1000,"last_for":10,"up":0,"down":0,"sessions":0})");
  EXPECT_EQ(toJson(peerStat{}).dump(), R"({"connected":false,"up":0,"down":0,"sessions":0})");
}

// The open count moves along with the peer, so a single drop is enough to end the session of "U".
TEST_F(PeerStatsTest, HandshakeMovesThePeerFromItsOwnIdToTheProvenUser) {
  stats_.noteConn("P", "P");
  now_ += 5;
  stats_.resolveConn("P", "U");
  auto self = of("P");
  EXPECT_FALSE(self.Connected);
  EXPECT_EQ(self.Sessions, 1);
  EXPECT_TRUE(of("U").Connected);
  stats_.resolveConn("P", "U");  // the same user again changes nothing
  EXPECT_EQ(of("U").Conns, 1);
  stats_.dropConn("P");
  EXPECT_FALSE(of("U").Connected);
  EXPECT_EQ(of("U").Sessions, 1);
}

TEST_F(PeerStatsTest, CountsThatCannotMatterLeaveNoTrace) {
  stats_.addBytes("U", 0, 0);
  stats_.addBytes("", 5, 5);
  stats_.dropConn("never-noted");
  stats_.resolveConn("P", "");
  // The connection itself is noted, but no user record is created, so the snapshot stays empty.
  stats_.noteConn("Q", "");  // a peer without a user opens no session
  EXPECT_TRUE(stats_.Snapshot().empty());
  stats_.addBytes("U", 3, 4);
  stats_.addBytes("U", 1, 0);
  auto s = of("U");
  EXPECT_EQ(s.Up, 4u);
  EXPECT_EQ(s.Down, 4u);
  EXPECT_FALSE(s.Connected);
}

TEST(TrafficTracker, CountsUnderDefaultsAndPassesTheChannelAsGivenToTheHook) {
  std::vector<std::string> hooked;
  trafficTracker t([&](std::string_view ch, std::uint64_t up, std::uint64_t down) {
    hooked.push_back(std::string(ch) + ":" + std::to_string(up) + "/" + std::to_string(down));
  });
  t.add("", "", 5, 6);
  t.add("", "direct", 1, 1);
  t.add("d", "lan", 1, 0);
  EXPECT_EQ(hooked, (std::vector<std::string>{":5/6", "direct:1/1", "lan:1/0"}));
  auto rows = t.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  // The empty channel and "direct" share one row: 5+1 up, 6+1 down, two calls. The hook still saw
  // them apart.
  EXPECT_EQ(rows[0], (trafficRow{"(unknown)", "direct", 6, 7, 2}));
  EXPECT_EQ(rows[1], (trafficRow{"d", "lan", 1, 0, 1}));
}

// The channels go in scrambled and dialer "a" goes in last, so neither insertion order nor plain
// alphabetical order would pass.
TEST(TrafficTracker, SnapshotOrdersChannelsByKindWithinEachDialer) {
  trafficTracker t;
  for (const char* ch :
       {"zzz", "direct", "lan", "relay", "nat", "relay-udp", "nat-wss", "relay-tcp", "relay-wss"}) {
    t.add("b", ch, 1, 1);
  }
  t.add("a", "direct", 1, 1);
  std::vector<std::string> got;
  for (const auto& r : t.snapshot()) got.push_back(r.Dialer + "/" + r.Channel);
  EXPECT_EQ(got, (std::vector<std::string>{"a/direct", "b/relay-wss", "b/relay-tcp", "b/relay-udp",
                                           "b/relay", "b/nat-wss", "b/nat", "b/lan", "b/direct",
                                           "b/zzz"}));
}

}  // namespace
}  // namespace zv::stats
