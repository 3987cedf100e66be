/*
 * Checks that measurement results stay tied to relay holds: a results table works on a real hold
 * table fed by a fake network, and its rows are compared as JSON. In that test the stamps come
 * from a fake clock, so they can be compared exactly. The second test runs the measurement service
 * on its own runtime and reads the route's answer with and without a service.
 */
#include "client/measure/relay_leg_table.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/measure/relay_legs_service.h"
#include "client/presence/signal_test_util.h"
#include "core/json/gojson.h"
#include "core/runtime/runtime.h"

namespace zv::measure {
namespace {

using namespace std::chrono_literals;
using presence::testing::FakeClock;
using presence::testing::LogLines;
using presence::testing::peerFromSeed;

// Every relay grants an hour.
struct GrantingNet : presence::RelayNet {
  FakeClock& clock;
  explicit GrantingNet(FakeClock& c) : clock(c) {}
  Status connect(const presence::PeerAddrs&, presence::SteadyClock::time_point) override {
    return {};
  }
  Result<presence::WallClock::time_point> reserve(const presence::PeerAddrs&,
                                                  presence::SteadyClock::time_point) override {
    return clock.wall() + 3600s;
  }
  std::string legTransport(const libp2p::PeerId&) override { return "TCP"; }
};

presence::RelayTagged tagged(int seed, std::string addr) {
  presence::RelayTagged t;
  t.info.id = peerFromSeed(seed);
  t.info.addrs.push_back(libp2p::Multiaddr::parse(addr).value());
  return t;
}

TEST(RelayLegTable, ResultsLiveOnlyWithTheirHoldAndJoinTheTablesLeg) {
  FakeClock clock;
  GrantingNet net{clock};
  LogLines log;
  presence::RelayHolds holds{"eu-west", net, log.hook(), clock.clocks()};
  RelayLegTable table{holds, clock};
  auto a = tagged(1, "/ip4/192.0.2.1/tcp/4001");
  auto stranger = peerFromSeed(9);

  table.setLegVia(a.info.id, "tcp");  // no hold yet: nothing
  ASSERT_EQ(holds.reserveAll({a}).held, 1);
  table.setLegProbe(stranger, "tcp", "", 1, 1);
  // Row 0 is the held relay. The empty wire shows that the store made before the hold was dropped,
  // not kept until the hold appeared.
  EXPECT_TRUE(table.views()[0].legVia.empty());

  table.setLeg(a.info.id, 4, 2);
  table.setLegVia(a.info.id, "tcp");
  // The ordinary leg is stored as tcp and the failed probe as wss, so the row needs both kinds of
  // cell. The probe cell comes first in the JSON because legRows adds the ordinary leg after the
  // probes.
  table.setLegProbe(a.info.id, "wss", std::string(kErrNoWireAddr), 0, 0);
  auto rows = legRows(table.views());
  const auto at = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count());
  EXPECT_EQ(json::Marshal(rows[0]["wires"]),
            R"({"wss":{"up":0,"down":0,"at":)" + at + R"(,"none":true},)" +
                R"("tcp":{"up":4,"down":2,"at":)" + at + R"(,"ordinary":true}})");
  // The speed is also visible through the hold table itself, not just through the views.
  EXPECT_EQ(holds.legByRelay().at(a.info.id.toBase58()).up, 4);

  ASSERT_EQ(holds.reserveAll({}).held, 0);  // the relay left the announced list
  EXPECT_TRUE(table.views().empty());
  // Holding the same relay again must start from nothing: no probes and a zero legAt, although it
  // was measured under the earlier hold.
  ASSERT_EQ(holds.reserveAll({a}).held, 1);
  auto again = table.views();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].probes.empty());
  EXPECT_EQ(again[0].legAt, presence::WallClock::time_point{});
}

TEST(RelayLegsRoute, AnswersEmptyBeforeTheLoopAndMeasuringOnlyForMeasureOne) {
  EXPECT_EQ(json::Marshal(relayLegsRouteAnswer(nullptr, "1")), R"({"legs":[]})");

  boost::asio::io_context hostIoc;
  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto host = libp2p::Host::create(hostIoc.get_executor(), std::move(opts)).value();
  FakeClock clock;
  GrantingNet net{clock};
  LogLines log;
  presence::RelayHolds holds{"eu-west", net, log.hook(), clock.clocks()};
  measureGate gate;
  {
    // The runtime is declared before the service, so the service is destroyed first and can stop
    // and join its task while the runtime still exists.
    Runtime rt(1);
    RelayLegsService legs(rt.tasks(), host, holds, gate);
    // The request is accepted at once, but no pass starts: the task is still in its 25 s first
    // wait, which a kick does not shorten.
    EXPECT_EQ(json::Marshal(relayLegsRouteAnswer(&legs, "1")), R"({"legs":[],"measuring":true})");
    EXPECT_EQ(json::Marshal(relayLegsRouteAnswer(&legs, "yes")),
              R"({"legs":[],"measuring":false})");
  }  // stops during its first wait
  EXPECT_EQ(gate.holder(), "");
  host->close();
}

}  // namespace
}  // namespace zv::measure
