/*
 * Runs real probes against a relay host on loopback whose connect callback records the peer ids it
 * sees. A test that expects speeds first registers the speed test handlers, then adds the QUIC or
 * WebSocket listener its wire needs, and only then probes, because probe() reads the relay's
 * listening addresses at that moment. Other tests cover a relay without handlers, the leg over an
 * existing host, and the host builder alone.
 */
#include "client/measure/leg_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <set>

#include "client/measure/measure_handlers.h"
#include "client/measure/relay_legs.h"
#include "libp2p/quic/transport.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/websocket/websocket_transport.h"

namespace zv::measure {
namespace {

namespace asio = boost::asio;
using libp2p::Task;
using namespace std::chrono_literals;

// A relay stand-in on loopback that answers the speed tests and notes who connects.
class LegProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = net_.listening();
    libp2p::Notifiee n;
    n.connected = [this](const libp2p::ConnectionPtr& c) {
      std::lock_guard lock(mu_);
      seen_.insert(c->remotePeer().toBase58());
    };
    relay_->subscribe(std::move(n));
  }
  // The hosts go before the members their callbacks use.
  void TearDown() override { net_.close(); }
  Result<LegSpeeds> probe(std::string wire = "tcp") {
    ProbeLimits quick;
    // 200 ms per direction instead of 2 s keeps the tests short; the connect and test limits stay
    // at their defaults.
    quick.each = 200ms;
    std::vector<libp2p::Multiaddr> at;
    for (auto& a : relay_->listenAddrs())
      if (legKind(a.toString()) == wire) at.push_back(a);
    // This goes straight to probeAt because the address choice of measureOneRelayLegOver drops
    // loopback addresses and would leave nothing to dial.
    return net_.run(probeAt(Context::root(), relay_->id(), at, wire, pperfHostInsecure, quick));
  }

  // Members are destroyed in reverse order, so seen_, mu_ and answerer_ would go before net_.
  // TearDown closes the hosts earlier for that reason.
  libp2p::test::LoopbackHosts net_;
  libp2p::HostPtr relay_;
  measureAnswerer answerer_;
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

TEST_F(LegProbeTest, TcpProbesMeasureBothWaysEachFromAFreshIdentity) {
  registerMeasureHandlers(*relay_, answerer_);
  for (int i = 0; i < 2; ++i) {
    auto r = probe();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_GT(r->up, 0);
    EXPECT_GT(r->down, 0);
  }
  std::lock_guard lock(mu_);
  // The set holds one entry per distinct peer id, so a reused key would leave its size at 1 after
  // two probes.
  EXPECT_EQ(seen_.size(), 2u) << "two probes never share a host or an identity";
}

TEST_F(LegProbeTest, AQuicProbeDialsTheRelaysQuicAddressOnly) {
  registerMeasureHandlers(*relay_, answerer_);
  // This adds a QUIC address to the relay; probe("udp") then passes on only the addresses whose
  // text contains "/quic".
  auto port = libp2p::quic::listenTcpAndQuic(*relay_, "127.0.0.1");
  ASSERT_TRUE(port) << port.error().text;
  auto r = probe("udp");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_GT(r->up, 0);
  EXPECT_GT(r->down, 0);
}

TEST_F(LegProbeTest, AWssProbeReachesARelayWithASelfSignedCertificate) {
  registerMeasureHandlers(*relay_, answerer_);
  relay_->addTransport(libp2p::makeWebSocketTransport(relay_->transportContext()));
  // Port 0 lets the system pick a free port, which probe() reads back from listenAddrs(). The
  // "/tls/ws" ending is what makes legKind answer "wss".
  ASSERT_TRUE(relay_->listen({libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0/tls/ws").value()}));
  auto r = probe("wss");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_GT(r->up, 0);
  EXPECT_GT(r->down, 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(LegProbeTest, ARelayWithoutTheSpeedTestFailsWhenTheLegStreamOpens) {
  // No handlers are registered, so the connection itself succeeds and the failure comes from
  // asking for the protocol. The prefix check proves which step failed.
  auto r = probe();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("open the tcp leg stream: ", 0), 0u) << r.error().text;
  EXPECT_NE(r.error().text.find("protocol not supported"), std::string::npos) << r.error().text;
}

TEST_F(LegProbeTest, TheOrdinaryLegRunsOverTheListenerHostsConnection) {
  registerMeasureHandlers(*relay_, answerer_);
  auto listener = net_.make();
  // The leg is given the listener host itself, not a factory for a probe host, so its connection
  // to the relay is made first.
  auto c = net_.connect(listener, relay_);
  ASSERT_TRUE(c) << c.error().text;
  auto leg = net_.run(measureOneRelayLeg(Context::root(), *listener, relay_->id()));
  ASSERT_TRUE(leg) << leg.error().text;
  EXPECT_EQ(legKind(leg->remoteAddr), "tcp") << leg->remoteAddr;
  EXPECT_GT(leg->speeds.up, 0);
  EXPECT_GT(leg->speeds.down, 0);
  EXPECT_FALSE(carryingFor(*listener, relay_->id().toBase58())) << "a direct connection";
  listener->close();
}

TEST(PerfHost, TransportsThisBuildLacksAreRefused) {
  asio::io_context ioc;
  // "ws" is a kind legKind can return, yet no host can be built for it.
  for (auto t : {"ws", "webrtc"}) {
    auto h = pperfHostInsecure(ioc.get_executor(), t);
    ASSERT_FALSE(h) << t;
    EXPECT_EQ(h.error().kind, Errc::kUnsupported);
  }
  auto tcp = pperfHostInsecure(ioc.get_executor(), "tcp");
  ASSERT_TRUE(tcp) << tcp.error().text;
  // Even with TCP on, the host must not listen: it exists only to dial out.
  EXPECT_TRUE((*tcp)->listenAddrs().empty());
  (*tcp)->close();
}

}  // namespace
}  // namespace zv::measure
