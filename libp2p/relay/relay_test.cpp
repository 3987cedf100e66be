// Three hosts on loopback: a relay running the hop service, a target that reserves a slot
// on it, and a dialer that reaches the target through the relay.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "libp2p/host/host.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"

namespace libp2p::relay {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEcho = test::kEchoProtocol;
constexpr std::string_view kDirectOnly = "/test/direct-only/1.0.0";

class RelayTest : public ::testing::Test {
 public:
  void TearDown() override {
    if (hop_) hop_->stop();
    net_.close();
  }

  // relay_, target_ (reserved on the relay, serving echo on limited connections),
  // dialer_; both ends have relay clients.
  void setUpTrio(HopOptions hopOptions = {}) {
    relay_ = net_.listening();
    hop_ = HopService::start(relay_, hopOptions);
    target_ = net_.listening();
    target_->setStreamHandler(std::string(kEcho), test::echo, {.allowLimited = true});
    target_->setStreamHandler(std::string(kDirectOnly), test::echo);
    targetClient_ = Client::attach(target_);
    dialer_ = net_.listening();
    dialerClient_ = Client::attach(dialer_);
  }

  Task<zv::Result<Reservation>> reserveOnRelay() {
    std::vector<Multiaddr> addrs = relay_->listenAddrs();
    return targetClient_->reserve(relay_->id(), addrs, Clock::now() + 10s);
  }

  // Connects the dialer to the target through `addr`, opens `protocol` and echoes `size`
  // bytes; the text of the outcome ("ok" or the first error).
  Task<std::string> echoThrough(Multiaddr addr, std::string protocol, std::size_t size) {
    std::vector<Multiaddr> addrs{addr};
    auto c = co_await dialer_->connect(target_->id(), addrs, Clock::now() + 10s);
    if (!c) co_return c.error().text;
    if (!(*c)->limited()) co_return "connection is not limited";
    test::EchoOptions o{.protocol = protocol, .timeout = 10s, .allowLimited = true};
    co_return co_await test::echoOutcome(dialer_, target_->id(), test::pattern(size, 13), o);
  }

  Multiaddr circuitTo(bool withTarget) {
    auto base = relay_->listenAddrs().at(0).encapsulate(
        *Multiaddr::parse("/p2p/" + relay_->id().toBase58()));
    auto circuit = base.encapsulate(*Multiaddr::parse("/p2p-circuit"));
    return withTarget ? circuit.encapsulate(*Multiaddr::parse("/p2p/" + target_->id().toBase58()))
                      : circuit;
  }

  test::LoopbackHosts net_;
  HostPtr relay_, target_, dialer_;
  std::shared_ptr<HopService> hop_;
  std::shared_ptr<Client> targetClient_, dialerClient_;
};

TEST_F(RelayTest, ReservesAndIsReachedThroughTheRelayOnALimitedConnection) {
  setUpTrio({.limit = std::nullopt});
  auto r = net_.run(reserveOnRelay());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_GT(r->expire, std::chrono::system_clock::now() + 50min);
  EXPECT_EQ(hop_->reservationCount(), 1u);
  auto advertised = circuitAddrsOf(*r);
  ASSERT_FALSE(advertised.empty());

  EXPECT_EQ(net_.run(echoThrough(circuitTo(true), std::string(kEcho), 300000)), "ok");
  EXPECT_EQ(dialer_->connectedness(target_->id()), Connectedness::kLimited);
  // The registered form names no target: the peer being dialed is the target.
  dialer_->closePeer(target_->id());
  EXPECT_EQ(net_.run(echoThrough(advertised[0], std::string(kEcho), 1000)), "ok");
}

TEST_F(RelayTest, AProtocolThatDoesNotAllowLimitedConnectionsIsRefusedOnACircuit) {
  setUpTrio();
  ASSERT_TRUE(net_.run(reserveOnRelay()));
  auto out = net_.run(echoThrough(circuitTo(true), std::string(kDirectOnly), 10));
  EXPECT_NE(out, "ok");
  EXPECT_NE(out.find("protocol not supported"), std::string::npos) << out;

  // And our side refuses to open one without the caller's consent, with a reason.
  auto refused = net_.run([](HostPtr d, PeerId t) -> Task<std::string> {
    std::vector<std::string> protos{std::string(kEcho)};
    NewStreamOptions so;
    so.deadline = Clock::now() + 5s;
    auto s = co_await d->newStream(t, protos, so);
    co_return s ? "opened" : s.error().text;
  }(dialer_, target_->id()));
  EXPECT_NE(refused.find("limited connection"), std::string::npos) << refused;
}

TEST_F(RelayTest, RelayRefusalsReachTheCallerAsStatusNames) {
  setUpTrio();
  // No reservation yet.
  auto out = net_.run(echoThrough(circuitTo(true), std::string(kEcho), 10));
  EXPECT_NE(out.find("NO_RESERVATION"), std::string::npos) << out;

  hop_->setRefuseReservations(true);
  auto r = net_.run(reserveOnRelay());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, zv::Errc::kDenied);
  EXPECT_NE(r.error().text.find("RESERVATION_REFUSED"), std::string::npos) << r.error().text;
  EXPECT_EQ(hop_->reservationCount(), 0u);
}

// A hop told to answer late (a far relay) holds its answer back, then serves as usual; told
// 0 again it answers at once.
TEST_F(RelayTest, AnAnswerDelayHoldsTheHopsAnswerBack) {
  setUpTrio();
  hop_->setAnswerDelay(std::chrono::seconds(1));
  auto start = Clock::now();
  auto r = net_.run(reserveOnRelay());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(hop_->reservationCount(), 1u);

  hop_->setAnswerDelay(std::chrono::milliseconds(0));
  start = Clock::now();
  ASSERT_TRUE(net_.run(reserveOnRelay()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(RelayTest, TheHopResetsACircuitThatCarriesMoreThanItsDataLimit) {
  setUpTrio({.limit = Limit{0s, 64 * 1024}});
  ASSERT_TRUE(net_.run(reserveOnRelay()));
  EXPECT_EQ(net_.run(echoThrough(circuitTo(true), std::string(kEcho), 16 * 1024)), "ok");
  // The Noise and yamux overhead counts too, so 200 KiB is well over the limit.
  auto out = net_.run(echoThrough(circuitTo(true), std::string(kEcho), 200 * 1024));
  EXPECT_NE(out, "ok");
}

TEST_F(RelayTest, AReservationEndsWhenTheReservingPeerDisconnects) {
  setUpTrio();
  ASSERT_TRUE(net_.run(reserveOnRelay()));
  ASSERT_EQ(hop_->reservationCount(), 1u);
  target_->closePeer(relay_->id());
  for (int i = 0; i < 500 && hop_->reservationCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hop_->reservationCount(), 0u);
}

TEST_F(RelayTest, KeepReservationReportsCircuitAddressesAndStopsWithItsContext) {
  setUpTrio();
  std::promise<std::vector<Multiaddr>> first;
  auto ctx = zv::Context::root();
  bool reported = false;
  targetClient_->keepReservation(relay_->id(), relay_->listenAddrs(), ctx,
                                 [&](std::vector<Multiaddr> a) {
                                   if (!reported) {
                                     reported = true;
                                     first.set_value(std::move(a));
                                   }
                                 });
  auto addrs = first.get_future().get();
  ASSERT_FALSE(addrs.empty());
  EXPECT_TRUE(addrs[0].hasProtocol(multiaddr::kP2pCircuit));
  EXPECT_EQ(hop_->reservationCount(), 1u);
  ctx->cancel();
}

// A connection, its streams and the reads parked in them hold each other until a close
// runs on the event loop; a relayed connection's read loop waits inside a stream of the
// connection to the relay. When the loop stops with all of them open, they must still be
// freed once its context goes.
TEST(RelayTeardown, ConnectionsOpenWhenTheLoopStopsAreFreedWithIt) {
  std::vector<std::weak_ptr<Connection>> conns;
  {
    auto net = std::make_unique<test::LoopbackHosts>();
    auto relay = net->listening();
    auto hop = HopService::start(relay, {});
    auto target = net->listening();
    target->setStreamHandler(std::string(kEcho), test::echo, {.allowLimited = true});
    auto targetClient = Client::attach(target);
    auto dialer = net->listening();
    auto dialerClient = Client::attach(dialer);
    std::vector<Multiaddr> relayAddrs = relay->listenAddrs();
    ASSERT_TRUE(net->run(targetClient->reserve(relay->id(), relayAddrs, Clock::now() + 10s)));
    auto circuit = relayAddrs.at(0).encapsulate(*Multiaddr::parse(
        "/p2p/" + relay->id().toBase58() + "/p2p-circuit/p2p/" + target->id().toBase58()));
    std::vector<Multiaddr> viaRelay{circuit};
    auto c = net->run(dialer->connect(target->id(), viaRelay, Clock::now() + 10s));
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_TRUE((*c)->limited());
    EXPECT_EQ((*c)->state().transport, "p2p-circuit");
    test::EchoOptions o{.timeout = 10s, .allowLimited = true};
    EXPECT_EQ(net->run(test::echoOutcome(dialer, target->id(), test::pattern(1000, 5), o)), "ok");
    for (const auto& h : {relay, target, dialer}) {
      for (const auto& conn : h->connections()) conns.push_back(conn);
    }
    net->runner().stop();  // nothing closed
    c = zv::makeError(zv::Errc::kClosed, "dropped");
  }
  EXPECT_GE(conns.size(), 5u);  // dialer-relay, relay-target both ways, the circuit both ways
  for (const auto& w : conns) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace libp2p::relay
