#include "libp2p/dcutr/hole_punch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "libp2p/holepunch/messages.h"
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/transport/tcp_transport.h"

namespace libp2p::dcutr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Outcome> outcomes;  // guarded by mu

    // Waits for an outcome that satisfies `pred`; false after 20 s.
    bool waitFor(const std::function<bool(const Outcome&)>& pred, Outcome* got) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 20s, [&] {
        for (auto& o : outcomes)
          if (pred(o)) {
            *got = o;
            return true;
          }
        return false;
      });
    }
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
    for (auto* n : {&listener_, &dialer_}) {
      n->punch.reset();
      n->relayClient.reset();
      n->tcp.reset();
      n->host.reset();
    }
    relay_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void makeNode(Node& n, bool punch, bool shareAddrs = true) {
    auto key = PrivateKey::generateEd25519();
    n.host = *Host::create(ioc_.get_executor(), {.identity = *key, .tcp = false});
    n.tcp = makeTcpTransport(n.host->transportContext());
    n.host->addTransport(n.tcp);
    ASSERT_TRUE(n.host->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")}));
    n.relayClient = relay::Client::attach(n.host);
    if (!punch) return;
    Options o;
    // Loopback addresses count here. A node told not to share its real address offers
    // only a dead one (port 1 refuses at once), so the peer's punch dial cannot succeed.
    if (!shareAddrs) n.host->setExtraAddrs({*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")});
    o.shareAddr = [shareAddrs](const Multiaddr& a) {
      return !multiaddr::isCircuit(a) && (shareAddrs || a.valueFor(multiaddr::kTcp) == "1");
    };
    o.dialTimeout = 2s;
    if (getenv("ZV_TEST_LOG"))
      o.log = [](std::string_view l) { fprintf(stderr, "%.*s\n", int(l.size()), l.data()); };
    n.punch = HolePunchService::start(n.host, n.tcp, o);
    n.punch->onOutcome([&n](const Outcome& o) {
      std::lock_guard lk(n.mu);
      n.outcomes.push_back(o);
      n.cv.notify_all();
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

// On loopback there is no NAT to drop the SYN that arrives first, so crossing dials often
// meet a listener instead of each other and both sides end up as handshake responders.
// Here only the listener shares a usable address: the dialer's punch dial, as handshake
// initiator, must become the direct connection on both sides. The crossing case is
// exercised behind real NATs in the network-namespace test.
TEST_F(HolePunchTest, ARelayedConnectionIsUpgradedToADirectOneWithTheRolesDcutrAssigns) {
  makeNode(listener_, true);
  makeNode(dialer_, true, /*shareAddrs=*/false);
  relayedConnection();
  Outcome mine, theirs;
  ASSERT_TRUE(listener_.waitFor([](const Outcome&) { return true; }, &mine));
  EXPECT_TRUE(mine.ok) << mine.error;
  EXPECT_TRUE(mine.initiator);
  EXPECT_EQ(mine.attempt, 1);
  ASSERT_TRUE(dialer_.waitFor([](const Outcome& o) { return o.ok; }, &theirs));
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
  // With the default address rule (public addresses only) a loopback host has nothing to
  // share: it does not offer DCUtR until it has a public address.
  makeNode(dialer_, false);
  auto waiting = HolePunchService::start(dialer_.host, dialer_.tcp);
  auto offered = [&] {
    auto p = dialer_.host->protocols();
    return std::find(p.begin(), p.end(), std::string(kProtocol)) != p.end();
  };
  EXPECT_FALSE(waiting->ready());
  EXPECT_FALSE(offered());
  dialer_.host->setExtraAddrs({*Multiaddr::parse("/ip4/11.0.0.9/tcp/4001")});  // never dialed here
  // The next identify exchange (any new connection) lets the service look again.
  ASSERT_TRUE(run(dialer_.host->connect(listener_.host->id(), listener_.host->listenAddrs(),
                                        Clock::now() + 10s)));
  for (int i = 0; i < 500 && !waiting->ready(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(waiting->ready());
  EXPECT_TRUE(offered());
  waiting->stop();
  EXPECT_FALSE(offered());

  // Without a transport given, the host's own TCP transport is used; none, no service.
  auto plain = *Host::create(ioc_.get_executor(), {.identity = *PrivateKey::generateEd25519()});
  auto service = HolePunchService::start(plain, nullptr);
  ASSERT_TRUE(service);
  service->stop();
  auto noTcp = *Host::create(ioc_.get_executor(),
                             {.identity = *PrivateKey::generateEd25519(), .tcp = false});
  EXPECT_FALSE(HolePunchService::start(noTcp, nullptr));
  plain->close();
  noTcp->close();
}

TEST_F(HolePunchTest, APeerWithoutDcutrLeavesTheRelayedConnectionInPlace) {
  makeNode(listener_, true);
  makeNode(dialer_, false);
  relayedConnection();
  Outcome mine;
  ASSERT_TRUE(listener_.waitFor([](const Outcome&) { return true; }, &mine));
  EXPECT_FALSE(mine.ok);
  EXPECT_NE(mine.error.find("open dcutr stream"), std::string::npos) << mine.error;
  EXPECT_EQ(listener_.host->connectedness(dialer_.host->id()), Connectedness::kLimited);
}

}  // namespace
}  // namespace libp2p::dcutr
