// Three hosts on loopback: a relay running the hop service, a target that reserves a slot
// on it, and a dialer that reaches the target through the relay.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "libp2p/host/host.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"

namespace libp2p::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kEcho = "/test/echo/1.0.0";
constexpr std::string_view kDirectOnly = "/test/direct-only/1.0.0";

Task<void> echo(StreamPtr s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf.data(), *n))) break;
  }
  s->close();
}

class RelayTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (hop_) hop_->stop();
    for (auto& h : hosts_) h->close();
    hosts_.clear();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  HostPtr makeHost() {
    auto key = PrivateKey::generateEd25519();
    auto h = Host::create(ioc_.get_executor(), {.identity = *key});
    EXPECT_TRUE(h);
    EXPECT_TRUE((*h)->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")}));
    hosts_.push_back(*h);
    return *h;
  }

  // relay_, target_ (reserved on the relay, serving echo on limited connections),
  // dialer_; both ends have relay clients.
  void setUpTrio(HopOptions hopOptions = {}) {
    relay_ = makeHost();
    hop_ = HopService::start(relay_, hopOptions);
    target_ = makeHost();
    target_->setStreamHandler(std::string(kEcho), echo, {.allowLimited = true});
    target_->setStreamHandler(std::string(kDirectOnly), echo);
    targetClient_ = Client::attach(target_);
    dialer_ = makeHost();
    dialerClient_ = Client::attach(dialer_);
  }

  Task<zv::Result<Reservation>> reserveOnRelay() {
    std::vector<Multiaddr> addrs = relay_->listenAddrs();
    return targetClient_->reserve(relay_->id(), addrs, Clock::now() + 10s);
  }

  template <class T>
  T run(Task<T> t) {
    std::promise<std::optional<T>> p;
    auto f = p.get_future();
    asio::co_spawn(
        ioc_,
        [](Task<T> t, std::promise<std::optional<T>>& p) -> Task<void> {
          p.set_value(co_await std::move(t));
        }(std::move(t), p),
        asio::detached);
    return std::move(*f.get());
  }

  // Connects the dialer to the target through `addr`, opens `protocol` and echoes `size`
  // bytes; the text of the outcome ("ok" or the first error).
  Task<std::string> echoThrough(Multiaddr addr, std::string protocol, std::size_t size) {
    std::vector<Multiaddr> addrs{addr};
    auto c = co_await dialer_->connect(target_->id(), addrs, Clock::now() + 10s);
    if (!c) co_return c.error().text;
    if (!(*c)->limited()) co_return "connection is not limited";
    std::vector<std::string> protos{protocol};
    NewStreamOptions so;
    so.deadline = Clock::now() + 10s;
    so.allowLimited = true;
    auto s = co_await dialer_->newStream(target_->id(), protos, so);
    if (!s) co_return s.error().text;
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 13 + 1);
    auto writer = [](StreamPtr s, const Bytes* d) -> Task<void> {
      (void)co_await s->write(*d);
      s->closeWrite();
    };
    asio::co_spawn(ioc_, writer(*s, &data), asio::detached);
    Bytes got(size);
    auto r = co_await readExact(**s, got);
    (*s)->close();
    if (!r) co_return r.error().text;
    co_return got == data ? "ok" : "bytes differ";
  }

  Multiaddr circuitTo(bool withTarget) {
    auto base = relay_->listenAddrs().at(0).encapsulate(
        *Multiaddr::parse("/p2p/" + relay_->id().toBase58()));
    auto circuit = base.encapsulate(*Multiaddr::parse("/p2p-circuit"));
    return withTarget ? circuit.encapsulate(*Multiaddr::parse("/p2p/" + target_->id().toBase58()))
                      : circuit;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::vector<HostPtr> hosts_;
  HostPtr relay_, target_, dialer_;
  std::shared_ptr<HopService> hop_;
  std::shared_ptr<Client> targetClient_, dialerClient_;
};

TEST_F(RelayTest, ReservesAndIsReachedThroughTheRelayOnALimitedConnection) {
  setUpTrio({.limit = std::nullopt});
  auto r = run(reserveOnRelay());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_GT(r->expire, std::chrono::system_clock::now() + 50min);
  EXPECT_EQ(hop_->reservationCount(), 1u);
  auto advertised = circuitAddrsOf(*r);
  ASSERT_FALSE(advertised.empty());

  EXPECT_EQ(run(echoThrough(circuitTo(true), std::string(kEcho), 300000)), "ok");
  EXPECT_EQ(dialer_->connectedness(target_->id()), Connectedness::kLimited);
  // The registered form names no target: the peer being dialed is the target.
  dialer_->closePeer(target_->id());
  EXPECT_EQ(run(echoThrough(advertised[0], std::string(kEcho), 1000)), "ok");
}

TEST_F(RelayTest, AProtocolThatDoesNotAllowLimitedConnectionsIsRefusedOnACircuit) {
  setUpTrio();
  ASSERT_TRUE(run(reserveOnRelay()));
  auto out = run(echoThrough(circuitTo(true), std::string(kDirectOnly), 10));
  EXPECT_NE(out, "ok");
  EXPECT_NE(out.find("protocol not supported"), std::string::npos) << out;

  // And our side refuses to open one without the caller's consent, with a reason.
  auto refused = run([](HostPtr d, PeerId t) -> Task<std::string> {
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
  auto out = run(echoThrough(circuitTo(true), std::string(kEcho), 10));
  EXPECT_NE(out.find("NO_RESERVATION"), std::string::npos) << out;

  hop_->setRefuseReservations(true);
  auto r = run(reserveOnRelay());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, zv::Errc::kDenied);
  EXPECT_NE(r.error().text.find("RESERVATION_REFUSED"), std::string::npos) << r.error().text;
  EXPECT_EQ(hop_->reservationCount(), 0u);
}

TEST_F(RelayTest, TheHopResetsACircuitThatCarriesMoreThanItsDataLimit) {
  setUpTrio({.limit = Limit{0s, 64 * 1024}});
  ASSERT_TRUE(run(reserveOnRelay()));
  EXPECT_EQ(run(echoThrough(circuitTo(true), std::string(kEcho), 16 * 1024)), "ok");
  // The Noise and yamux overhead counts too, so 200 KiB is well over the limit.
  auto out = run(echoThrough(circuitTo(true), std::string(kEcho), 200 * 1024));
  EXPECT_NE(out, "ok");
}

TEST_F(RelayTest, AReservationEndsWhenTheReservingPeerDisconnects) {
  setUpTrio();
  ASSERT_TRUE(run(reserveOnRelay()));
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

}  // namespace
}  // namespace libp2p::relay
