/*
 * Runs the relay text parsing and the reservation table without a network or real waiting. FakeNet
 * plays the relays and moves FakeClock forward by the relay's round trip inside reserve, so
 * expiries, remaining seconds and round trips come out as exact numbers. Tests set a relay's
 * behaviour in net.relays, run a pass, and then compare the pass result, the number of requests in
 * net.asked, the log and what the readers return. The last test feeds the table to relaysAnswer
 * together with a list of connections.
 */
#include "client/presence/relay_holds.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "client/presence/relays_answer.h"
#include "client/presence/signal_test_util.h"
#include "core/json/gojson.h"

namespace zv::presence {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::FakeClock;
using testing::LogLines;
using testing::peerAt;
using testing::peerFromSeed;

// A relay network where each relay grants a reservation of a given length after a given
// round trip, or refuses.
struct FakeNet : RelayNet {
  FakeClock& clock;
  // Looking a relay up creates it with these defaults, so a test sets just what differs from a
  // reachable relay granting an hour after 20 ms.
  struct Relay {
    bool reachable = true;
    std::optional<std::chrono::seconds> grant = 3600s;  // nullopt: refuse
    std::chrono::milliseconds rtt = 20ms;
  };
  std::map<libp2p::PeerId, Relay> relays;
  std::map<libp2p::PeerId, int> asked;
  // Called inside reserve before the clock moves, which lets a test act in the middle of a round
  // trip.
  std::function<void()> duringReserve;

  explicit FakeNet(FakeClock& c) : clock(c) {}

  // Takes no fake time, so the whole measured round trip comes from reserve. The deadline is not
  // looked at.
  Status connect(const PeerAddrs& r, SteadyClock::time_point) override {
    if (!relays[r.id].reachable) return makeError(Errc::kClosed, "dial refused");
    return {};
  }
  Result<WallClock::time_point> reserve(const PeerAddrs& r, SteadyClock::time_point) override {
    ++asked[r.id];
    if (duringReserve) duringReserve();
    const auto& rel = relays[r.id];
    // The clock moves before the expiry is computed, so a grant counts from the end of the round
    // trip. A refusal costs the same time.
    clock.advance(rel.rtt);
    if (!rel.grant) return makeError(Errc::kDenied, "reservation refused");
    return clock.wall() + *rel.grant;
  }
  std::string legTransport(const libp2p::PeerId&) override { return "TCP"; }
};

struct RelayHoldsTest : ::testing::Test {
  // The order of the members matters: net refers to clock, and holds refers to net, log and clock.
  FakeClock clock;
  FakeNet net{clock};
  LogLines log;
  RelayHolds holds{"eu-west", net, log.hook(), clock.clocks()};
};

TEST(AnnouncedRelays, ParseMergesSplitsRegionsAndSkipsUnusableEntries) {
  const auto a = peerFromSeed(1).toBase58();
  const auto b = peerFromSeed(2).toBase58();
  LogLines log;
  auto got = parseAnnouncedRelays(
      {
          "/ip4/192.0.2.1/tcp/4001/p2p/" + a,
          "/p2p/" + b,                                           // no address: ignored
          "/dns/relay.example/tcp/443/tls/ws/p2p/" + b + "#  ",  // blank label
          "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + a + "# eu-west ", "not an address#x",
          "/ip4/192.0.2.9/tcp/1/p2p/" + a + "#us-east",  // the first label stays
      },
      log.hook());
  // Six entries give two relays: three addresses merge into the first, one makes the second, and
  // two entries are skipped.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].info.id.toBase58(), a);
  // The first entry had no label, so the trimmed label of a later one filled it; the us-east that
  // follows finds it taken.
  EXPECT_EQ(got[0].region, "eu-west");
  ASSERT_EQ(got[0].info.addrs.size(), 3u);
  EXPECT_EQ(got[0].info.addrs[0].toString(), "/ip4/192.0.2.1/tcp/4001");
  EXPECT_EQ(got[0].info.addrs[1].toString(), "/ip4/192.0.2.1/udp/4001/quic-v1");
  EXPECT_EQ(got[1].info.id.toBase58(), b);
  EXPECT_EQ(got[1].region, "");
  // The log quotes the entry as announced, with its label if it has one, not the part left after
  // the split.
  EXPECT_EQ(log.count("[listener] ignoring relay \"/p2p/" + b + "\" from the signal: "), 1);
  EXPECT_EQ(log.count("[listener] ignoring relay \"not an address#x\""), 1);
}

TEST(AnnouncedRelays, SameRelaysIgnoresRelayOrderButNotAddressOrderOrRegion) {
  auto r = [](std::uint8_t n, std::vector<std::string> addrs, std::string region) {
    return RelayTagged{peerAt(n, std::move(addrs)), std::move(region)};
  };
  const auto x = r(1, {"/ip4/192.0.2.1/tcp/1", "/ip4/192.0.2.1/tcp/2"}, "eu");
  const auto y = r(2, {"/ip4/192.0.2.2/tcp/1"}, "");
  struct Case {
    std::vector<RelayTagged> a, b;
    bool same;
  } cases[] = {
      {{x, y}, {y, x}, true},
      {{}, {}, true},
      {{x}, {x, y}, false},
      {{x}, {r(1, {"/ip4/192.0.2.1/tcp/2", "/ip4/192.0.2.1/tcp/1"}, "eu")}, false},
      {{x}, {r(1, {"/ip4/192.0.2.1/tcp/1", "/ip4/192.0.2.1/tcp/2"}, "us")}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sameRelays(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
  }
}

TEST(AnnouncedRelays, HostLabelPrefersTheFirstNameOrAddress) {
  const auto id = peerFromSeed(3);
  const auto b58 = id.toBase58();
  // The fourth case names another peer in its address, yet the label comes from the id passed in.
  // The first two show that position decides, not whether it is a name or an IP.
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  } cases[] = {
      {{"/dns/relay.example/tcp/443/tls/ws", "/ip4/192.0.2.1/tcp/1"}, "relay.example"},
      {{"/ip4/192.0.2.1/tcp/1", "/dns4/relay.example/tcp/1"}, "192.0.2.1"},
      {{"/ip6/2001:db8::1/udp/1/quic-v1"}, "2001:db8::1"},
      {{"/p2p/" + peerFromSeed(4).toBase58() + "/p2p-circuit"}, "…" + b58.substr(b58.size() - 10)},
      {{}, "…" + b58.substr(b58.size() - 10)},
  };
  for (const auto& c : cases) {
    std::vector<libp2p::Multiaddr> as;
    for (const auto& a : c.addrs) as.push_back(addr(a));
    EXPECT_EQ(addrHostLabel(id, as), c.want);
  }
  EXPECT_EQ(addrsForLog({}), "nowhere");
}

TEST_F(RelayHoldsTest, RenewsOnlyWhenTheWindowIsReached) {
  const RelayTagged r{peerAt(1, {"/ip4/192.0.2.1/tcp/4001"}), ""};
  net.relays[r.info.id].grant = 600s;
  auto first = holds.reserveAll({r});
  EXPECT_EQ(first.held, 1);
  EXPECT_FALSE(first.firstError);
  // The clock already includes the 20 ms round trip here, so the full 600 s are left.
  EXPECT_EQ(first.earliest, clock.wall() + 600s);
  EXPECT_EQ(log.count("[listener] relay reservation on " + r.info.id.toBase58() +
                      " ok (no region, 20 ms, leg TCP), expires "),
            1);

  // 121 s left: kept without contacting the relay.
  clock.advance(600s - 121s);
  EXPECT_EQ(holds.reserveAll({r}).held, 1);
  EXPECT_EQ(net.asked[r.info.id], 1);

  // Exactly 120 s left: renewed.
  clock.advance(1s);
  auto renewed = holds.reserveAll({r});
  EXPECT_EQ(net.asked[r.info.id], 2);
  EXPECT_EQ(renewed.earliest, clock.wall() + 600s);
}

TEST_F(RelayHoldsTest, AFailedRenewalCountsUntilTheOldReservationRunsOut) {
  const RelayTagged r{peerAt(1, {"/ip4/192.0.2.1/tcp/4001"}), "eu-west"};
  net.relays[r.info.id].grant = 300s;
  auto first = holds.reserveAll({r});
  ASSERT_EQ(first.held, 1);
  const auto oldExpiry = first.earliest;

  net.relays[r.info.id].grant.reset();
  net.relays[r.info.id].reachable = false;
  // 100 s of the 300 s are left, which is inside the 120 s window, so the pass asks and is
  // refused.
  clock.advance(200s);
  auto stale = holds.reserveAll({r});
  EXPECT_EQ(stale.held, 1);
  EXPECT_EQ(stale.earliest, oldExpiry);
  ASSERT_TRUE(stale.firstError);
  // The connect failed first, but the error kept is the one from the reservation; the dial failure
  // shows up in the log alone.
  EXPECT_EQ(stale.firstError->text, "reservation refused");
  EXPECT_EQ(log.count("not reachable: dial refused"), 1);
  EXPECT_EQ(holds.circuitAddrs().size(), 1u);

  // Now 100 s past the expiry: the hold no longer counts and gives no circuit address, but it
  // remains in the table and its row shows a negative time.
  clock.advance(200s);
  auto gone = holds.reserveAll({r});
  EXPECT_EQ(gone.held, 0);
  EXPECT_EQ(gone.earliest, WallClock::time_point{});
  EXPECT_TRUE(holds.circuitAddrs().empty());
  auto rows = holds.uiRows(nullptr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LT(rows[0].expiresIn, 0);
  EXPECT_EQ(holds.heldIDs().count(r.info.id.toBase58()), 1u);
}

TEST_F(RelayHoldsTest, DropsRelaysThatLeaveTheListAndTakesOverMovedAddresses) {
  const RelayTagged a{peerAt(1, {"/ip4/192.0.2.1/tcp/1"}), ""};
  const RelayTagged b{peerAt(2, {"/ip4/192.0.2.2/tcp/1"}), ""};
  ASSERT_EQ(holds.reserveAll({a, b}).held, 2);
  // The same peer id as a, at a new address and in a new region; b is missing from the next list
  // and loses its hold.
  RelayTagged moved{peerAt(1, {"/ip4/192.0.2.7/tcp/1"}), "eu-west"};
  log.take();
  EXPECT_EQ(holds.reserveAll({moved}).held, 1);
  // Still 1: nearly the full hour is left, so the move changes the hold without asking the relay.
  EXPECT_EQ(net.asked[a.info.id], 1);
  EXPECT_EQ(holds.heldIDs(), std::set<std::string>{a.info.id.toBase58()});
  EXPECT_EQ(log.count("[listener] relay " + a.info.id.toBase58() +
                      " is now reachable at /ip4/192.0.2.7/tcp/1 (was /ip4/192.0.2.1/tcp/1); "
                      "telling peers, reservation untouched"),
            1);
  // The hold took over the new address and region in the pass before, so this one finds no
  // difference and logs nothing more.
  holds.reserveAll({moved});
  EXPECT_EQ(log.count("is now reachable"), 1);
  EXPECT_EQ(holds.circuitAddrs(), std::vector<std::string>{"/ip4/192.0.2.7/tcp/1/p2p/" +
                                                           a.info.id.toBase58() + "/p2p-circuit"});
}

TEST_F(RelayHoldsTest, CircuitAddressesComeNearestRegionFirstThenFastest) {
  const RelayTagged far{peerAt(1, {"/ip4/192.0.2.1/tcp/1"}), "cn-east"};
  const RelayTagged slowNear{peerAt(2, {"/ip4/192.0.2.2/tcp/1", "/ip4/192.0.2.2/udp/1/quic-v1"}),
                             "eu-west"};
  const RelayTagged fastNear{peerAt(3, {"/ip4/192.0.2.3/tcp/1"}), "eu-west"};
  // The farthest relay gets the shortest round trip, so its last place shows that region is
  // compared before speed.
  net.relays[far.info.id].rtt = 1ms;
  net.relays[slowNear.info.id].rtt = 90ms;
  net.relays[fastNear.info.id].rtt = 10ms;
  ASSERT_EQ(holds.reserveAll({far, slowNear, fastNear}).held, 3);
  auto circ = [](const RelayTagged& r, std::size_t i) {
    return r.info.addrs[i].toString() + "/p2p/" + r.info.id.toBase58() + "/p2p-circuit";
  };
  const std::vector<std::string> want = {circ(fastNear, 0), circ(slowNear, 0), circ(slowNear, 1),
                                         circ(far, 0)};
  // Each call shuffles anew. No two holds tie on both region and round trip, so the order has to
  // come out the same five times.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(holds.circuitAddrs(), want);
  EXPECT_EQ(holds.rttByRelay().at(slowNear.info.id.toBase58()), 90);
}

TEST_F(RelayHoldsTest, LegSpeedsSurviveRenewalAndOnlyMeasuredRelaysReportThem) {
  const RelayTagged a{peerAt(1, {"/ip4/192.0.2.1/tcp/1"}), ""};
  const RelayTagged b{peerAt(2, {"/ip4/192.0.2.2/tcp/1"}), ""};
  net.relays[a.info.id].grant = 100s;  // renewed on every pass
  ASSERT_EQ(holds.reserveAll({a, b}).held, 2);
  holds.setLeg(a.info.id, 12.5, 3.25);
  holds.setLeg(peerFromSeed(9), 1, 1);  // no hold: nothing
  holds.reserveAll({a, b});
  // The second pass did renew a, so the speeds below were carried over into a new hold.
  EXPECT_EQ(net.asked[a.info.id], 2);
  auto legs = holds.legByRelay();
  // Relay b has a hold but no measurement, and seed 9 had a measurement but no hold; neither
  // appears.
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs.at(a.info.id.toBase58()).up, 12.5);
  EXPECT_EQ(legs.at(a.info.id.toBase58()).down, 3.25);
}

// Readers such as the relay listing must not wait for a pass's network round trips.
TEST_F(RelayHoldsTest, ReadersDoNotWaitForAReservationRoundTrip) {
  const RelayTagged a{peerAt(1, {"/ip4/192.0.2.1/tcp/1"}), ""};
  const RelayTagged b{peerAt(2, {"/ip4/192.0.2.2/tcp/1"}), ""};
  ASSERT_EQ(holds.reserveAll({a}).held, 1);
  std::optional<std::size_t> rowsSeen;
  net.duringReserve = [&] {
    // Another thread reads while this pass sits in a round trip.
    auto reader = std::async(std::launch::async, [&] {
      return holds.uiRows(nullptr).size() + holds.heldIDs().size() + holds.circuitAddrs().size();
    });
    // The wait is bounded, and a reader that does not finish in time leaves rowsSeen without a
    // value for the assertion below.
    if (reader.wait_for(30s) == std::future_status::ready) rowsSeen = reader.get();
  };
  // Leaves a with 60 s, so the next pass asks for both relays and the hook runs twice.
  clock.advance(3600s - 60s);
  holds.reserveAll({a, b});
  ASSERT_TRUE(rowsSeen.has_value()) << "a reader waited for the reservation pass";
  // One row, one id and one circuit address, all from a. While b is being asked it has no hold
  // yet, so the second reading gives 3 as well.
  EXPECT_EQ(*rowsSeen, 3u);
}

TEST_F(RelayHoldsTest, RowsCarryActiveCountsAndSortByName) {
  const RelayTagged b{peerAt(1, {"/dns/b.example/tcp/1"}), "eu-west"};
  const RelayTagged a{peerAt(2, {"/dns/a.example/tcp/1"}), ""};
  // Relay b is passed first, so the order of the rows must come from the sorting by name.
  ASSERT_EQ(holds.reserveAll({b, a}).held, 2);
  const std::map<std::string, std::int64_t> active = {{b.info.id.toBase58(), 4}};
  auto rows = holds.uiRows(&active);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "a.example");
  EXPECT_EQ(rows[0].active, 0);
  EXPECT_EQ(rows[1].name, "b.example");
  EXPECT_EQ(rows[1].active, 4);
  EXPECT_EQ(rows[1].region, "eu-west");
  EXPECT_EQ(rows[1].leg, "TCP");
  EXPECT_EQ(rows[1].rttMs, 20);
  // Relay b was reserved first; the 20 ms spent on a leave it 3599.98 s, which truncates to 3599.
  EXPECT_EQ(rows[1].expiresIn, 3600 - 20 / 1000 - 1);  // the second relay's 20 ms came after
  holds.forget();
  EXPECT_TRUE(holds.uiRows(nullptr).empty());
}

}  // namespace
}  // namespace zv::presence

namespace zv::presence {
namespace {

TEST_F(RelayHoldsTest, RelaysAnswerCountsCircuitsPerRelayAndDirectPeersByTransport) {
  const RelayTagged relay{peerAt(1, {"/dns/relay.example/tcp/4001"}), "eu-west"};
  ASSERT_EQ(holds.reserveAll({relay}).held, 1);
  const std::string rid = relay.info.id.toBase58();
  const std::string sig = peerFromSeed(2).toBase58();
  const std::string peer = peerFromSeed(3).toBase58();
  // The first two connections go through the relay, and the second reaches it by an IP address
  // instead of its name: the count goes by the relay id in the address, giving 2.
  const std::vector<ConnView> conns = {
      {"/dns/relay.example/tcp/4001/p2p/" + rid + "/p2p-circuit", peer},
      {"/ip4/192.0.2.1/tcp/1/p2p/" + rid + "/p2p-circuit", peerFromSeed(4).toBase58()},
      {"/dns/relay.example/tcp/4001", rid},  // the relay itself: not direct
      {"/ip4/192.0.2.5/tcp/4101", sig},      // the signal: not direct
      {"/ip4/192.0.2.6/tcp/4101", peer},
      {"/ip4/192.0.2.6/udp/4101/quic-v1", peer},
      {"/ip4/192.0.2.6/tcp/443/tls/ws", peer},
      {"/ip4/192.0.2.6/udp/9", peer},  // no known transport: not counted
  };
  // The set names peers that are not to count as direct, here the signal.
  auto got = relaysAnswer(conns, &holds, {sig});
  ASSERT_EQ(got["relays"].size(), 1u);
  EXPECT_EQ(got["relays"][0]["active"], 2);
  EXPECT_EQ(got["relays"][0]["name"], "relay.example");
  // One peer adds to three transports, so connections are counted and not peers.
  EXPECT_EQ(got["direct"], (json::Json{{"QUIC", 1}, {"TCP", 1}, {"WSS", 1}}));

  holds.forget();
  // An empty table gives an empty list, while a null table, as in the last check, gives a JSON
  // null.
  auto idle = relaysAnswer(std::vector<ConnView>{}, &holds, {});
  EXPECT_EQ(json::Marshal(idle), R"({"relays":[],"direct":{}})");
  EXPECT_EQ(json::Marshal(relaysAnswer(std::vector<ConnView>{}, nullptr, {})),
            R"({"relays":null,"direct":{}})");
}

}  // namespace
}  // namespace zv::presence
