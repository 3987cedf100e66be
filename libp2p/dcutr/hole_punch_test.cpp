#include "libp2p/dcutr/hole_punch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "libp2p/dcutr/messages.h"
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/transport/tcp_transport.h"

namespace libp2p::dcutr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(DcutrMessages, ConnectCarriesAddressesAndTypesAreChecked) {
  std::vector<Multiaddr> addrs{*Multiaddr::parse("/ip4/203.0.113.5/tcp/4001"),
                               *Multiaddr::parse("/ip6/2001:db8::1/tcp/4001")};
  auto m = decode(encodeConnect(addrs), Type::kConnect);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->addrs, addrs);
  EXPECT_TRUE(decode(encodeSync(), Type::kSync));

  auto wrongType = decode(encodeSync(), Type::kConnect);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().text, "unexpected hole punch message type");
  EXPECT_EQ(decode(Bytes(kMaxMessageSize + 1, 0), Type::kSync).error().kind, zv::Errc::kTooLarge);
  EXPECT_EQ(decode(Bytes{0x08}, Type::kSync).error().kind, zv::Errc::kProtocol);

  // Only kMaxAddrs addresses go out.
  std::vector<Multiaddr> many(40, addrs[0]);
  EXPECT_EQ(decode(encodeConnect(many), Type::kConnect)->addrs.size(), kMaxAddrs);
}

// A relay, a "listener" that reserves on it and punches, and a "dialer" that reaches the
// listener through the relay. On loopback the two punch dials cross like a simultaneous
// open would, and one of them ends up as the direct connection.
class HolePunchTest : public ::testing::Test {
 public:
  struct Node {
    HostPtr host;
    TransportPtr tcp;
    std::shared_ptr<relay::Client> relayClient;
    std::shared_ptr<HolePunchService> punch;
    std::promise<Outcome> outcome;
  };

  void SetUp() override {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
    auto key = PrivateKey::generateEd25519();
    relay_ = *Host::create(ioc_.get_executor(), {.identity = *key});
    ASSERT_TRUE(relay_->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")}));
    hop_ = relay::HopService::start(relay_, {.limit = std::nullopt});
  }
  void TearDown() override {
    for (auto* n : {&listener_, &dialer_}) {
      if (n->punch) n->punch->stop();
      if (n->host) n->host->close();
    }
    hop_->stop();
    relay_->close();
    listener_ = {};
    dialer_ = {};
    relay_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void makeNode(Node& n, bool punch) {
    auto key = PrivateKey::generateEd25519();
    n.host = *Host::create(ioc_.get_executor(), {.identity = *key, .tcp = false});
    n.tcp = makeTcpTransport(n.host->transportContext());
    n.host->addTransport(n.tcp);
    ASSERT_TRUE(n.host->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")}));
    n.relayClient = relay::Client::attach(n.host);
    if (!punch) return;
    Options o;
    o.shareAddr = [](const Multiaddr& a) {
      return !multiaddr::isCircuit(a);
    };  // loopback counts here
    o.dialTimeout = 2s;
    n.punch = HolePunchService::start(n.host, n.tcp, o);
    n.punch->onOutcome([&n, done = std::make_shared<std::once_flag>()](const Outcome& o) {
      std::call_once(*done, [&] { n.outcome.set_value(o); });
    });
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

  // The listener reserves on the relay; the dialer connects to it through the relay.
  void relayedConnection() {
    auto r = run(
        listener_.relayClient->reserve(relay_->id(), relay_->listenAddrs(), Clock::now() + 10s));
    ASSERT_TRUE(r) << r.error().text;
    auto addr = relay::circuitAddr(relay_->listenAddrs().at(0).encapsulate(
                                       *Multiaddr::parse("/p2p/" + relay_->id().toBase58())),
                                   listener_.host->id());
    auto c = run(dialer_.host->connect(listener_.host->id(), {addr}, Clock::now() + 10s));
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_TRUE((*c)->limited());
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  HostPtr relay_;
  std::shared_ptr<relay::HopService> hop_;
  Node listener_, dialer_;
};

TEST_F(HolePunchTest, ARelayedConnectionIsUpgradedToADirectOneFromBothSides) {
  makeNode(listener_, true);
  makeNode(dialer_, true);
  relayedConnection();
  auto mine = listener_.outcome.get_future().get();
  auto theirs = dialer_.outcome.get_future().get();
  EXPECT_TRUE(mine.ok) << mine.error;
  EXPECT_TRUE(mine.initiator);
  EXPECT_TRUE(theirs.ok) << theirs.error;
  EXPECT_FALSE(theirs.initiator);
  EXPECT_EQ(listener_.host->connectedness(dialer_.host->id()), Connectedness::kConnected);
  EXPECT_EQ(dialer_.host->connectedness(listener_.host->id()), Connectedness::kConnected);
}

TEST_F(HolePunchTest, TheHostListsDcutrOnlyWhileTheServiceRuns) {
  makeNode(listener_, true);
  auto has = [&] {
    auto p = listener_.host->protocols();
    return std::find(p.begin(), p.end(), std::string(kProtocol)) != p.end();
  };
  EXPECT_TRUE(has());
  listener_.punch->stop();
  EXPECT_FALSE(has());
}

TEST_F(HolePunchTest, APeerWithoutDcutrLeavesTheRelayedConnectionInPlace) {
  makeNode(listener_, true);
  makeNode(dialer_, false);
  relayedConnection();
  auto mine = listener_.outcome.get_future().get();
  EXPECT_FALSE(mine.ok);
  EXPECT_NE(mine.error.find("open dcutr stream"), std::string::npos) << mine.error;
  EXPECT_EQ(listener_.host->connectedness(dialer_.host->id()), Connectedness::kLimited);
}

}  // namespace
}  // namespace libp2p::dcutr
