#include "libp2p/dcutr/hole_punch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/testing/eventually.h"
#include "libp2p/holepunch/messages.h"
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/quic/transport.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/testing/runner.h"
#include "libp2p/testing/streams.h"
#include "libp2p/transport/tcp_transport.h"

namespace libp2p::dcutr {
namespace {

using namespace std::chrono_literals;
using test::echo;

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
    auto key = PrivateKey::generateEd25519();
    relay_ = *Host::create(runner_.executor(), {.identity = *key});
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
    runner_.finish();
  }

  // `quicToo`: the node also listens on QUIC and punches with both of its transports.
  void makeNode(Node& n, bool punch, bool shareAddrs = true, bool quicToo = false) {
    auto key = PrivateKey::generateEd25519();
    n.host = *Host::create(runner_.executor(), {.identity = *key, .tcp = false});
    n.tcp = makeTcpTransport(n.host->transportContext());
    n.host->addTransport(n.tcp);
    ASSERT_TRUE(n.host->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")}));
    if (quicToo) {
      n.host->addTransport(quic::makeQuicTransport(n.host->transportContext()));
      ASSERT_TRUE(n.host->listen({*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")}));
    }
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
    o.settleGrace = kSettleGrace;
    if (getenv("ZV_TEST_LOG"))
      o.log = [](std::string_view l) { fprintf(stderr, "%.*s\n", int(l.size()), l.data()); };
    n.punch = HolePunchService::start(n.host, quicToo ? nullptr : n.tcp, o);
    n.punch->onOutcome([&n](const Outcome& o) {
      std::lock_guard lk(n.mu);
      n.outcomes.push_back(o);
      n.cv.notify_all();
    });
  }

  // The listener reserves on the relay; the dialer connects to it through the relay.
  void relayedConnection(ConnectionPtr* made = nullptr) {
    auto r = runner_.run(
        listener_.relayClient->reserve(relay_->id(), relay_->listenAddrs(), Clock::now() + 10s));
    ASSERT_TRUE(r) << r.error().text;
    auto addr = relay::circuitAddr(relay_->listenAddrs().at(0).encapsulate(
                                       *Multiaddr::parse("/p2p/" + relay_->id().toBase58())),
                                   listener_.host->id());
    auto c = runner_.run(dialer_.host->connect(listener_.host->id(), {addr}, Clock::now() + 10s));
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_TRUE((*c)->limited());
    if (made) *made = *c;
  }

  // Open connections of `from` to `to`, split by kind.
  static std::pair<std::vector<ConnectionPtr>, std::vector<ConnectionPtr>> directAndRelayed(
      const Node& from, const Node& to) {
    std::pair<std::vector<ConnectionPtr>, std::vector<ConnectionPtr>> out;
    for (auto& c : from.host->connectionsToPeer(to.host->id()))
      if (!c->isClosed()) (c->limited() ? out.second : out.first).push_back(c);
    return out;
  }

  static bool eventually(const std::function<bool()>& cond) { return zv::test::eventually(cond); }

  static constexpr auto kSettleGrace = 300ms;

  test::Runner runner_;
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
  ASSERT_TRUE(runner_.run(dialer_.host->connect(listener_.host->id(), listener_.host->listenAddrs(),
                                                Clock::now() + 10s)));
  for (int i = 0; i < 500 && !waiting->ready(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(waiting->ready());
  EXPECT_TRUE(offered());
  waiting->stop();
  EXPECT_FALSE(offered());

  // Without a transport given, the host's own TCP and QUIC transports are used; a host
  // with neither gets no service.
  auto plain = *Host::create(runner_.executor(), {.identity = *PrivateKey::generateEd25519()});
  auto service = HolePunchService::start(plain, nullptr);
  ASSERT_TRUE(service);
  service->stop();
  auto noTcp =
      *Host::create(runner_.executor(), {.identity = *PrivateKey::generateEd25519(), .tcp = false});
  EXPECT_FALSE(HolePunchService::start(noTcp, nullptr));
  noTcp->addTransport(quic::makeQuicTransport(noTcp->transportContext()));
  auto quicOnly = HolePunchService::start(noTcp, nullptr);
  ASSERT_TRUE(quicOnly);
  quicOnly->stop();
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

Task<void> openEcho(HostPtr host, ConnectionPtr c,
                    std::shared_ptr<std::promise<zv::Result<StreamPtr>>> done) {
  std::vector<std::string> protos{"/test/echo"};
  NewStreamOptions o{.deadline = Clock::now() + 10s, .allowLimited = true};
  done->set_value(co_await host->newStreamOn(c, std::move(protos), o));
}

Task<zv::Status> roundTrip(StreamPtr s, std::string text) {
  Bytes out(text.begin(), text.end()), back(text.size());
  auto st = co_await s->write(out);
  if (st) st = co_await readExact(*s, back);
  if (st && back != out) st = zv::makeError(zv::Errc::kProtocol, "echo differs");
  co_return st;
}

TEST_F(HolePunchTest, TheRelayedConnectionClosesAfterTheUpgradeOnceNoStreamUsesIt) {
  makeNode(listener_, true);
  makeNode(dialer_, true, /*shareAddrs=*/false);
  listener_.host->setStreamHandler("/test/echo", echo, {.allowLimited = true});
  dialer_.host->setStreamHandler("/test/echo", echo, {.allowLimited = true});
  // The listener opens a stream on the relayed connection as soon as it has it, before
  // identify (and so the upgrade) can run on it.
  auto done = std::make_shared<std::promise<zv::Result<StreamPtr>>>();
  Notifiee n;
  n.connected = [this, done,
                 fired = std::make_shared<std::atomic<bool>>(false)](const ConnectionPtr& c) {
    if (c->limited() && !fired->exchange(true)) runner_.spawn(openEcho(listener_.host, c, done));
  };
  listener_.host->subscribe(std::move(n));
  ConnectionPtr relayed;
  relayedConnection(&relayed);
  auto held = done->get_future().get();
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE((*held)->connection()->limited());
  NewStreamOptions limitedOk{.deadline = Clock::now() + 10s, .allowLimited = true};
  Outcome mine, theirs;
  ASSERT_TRUE(listener_.waitFor([](const Outcome&) { return true; }, &mine));
  ASSERT_TRUE(mine.ok) << mine.error;
  ASSERT_TRUE(dialer_.waitFor([](const Outcome& o) { return o.ok; }, &theirs));

  // New streams, limited connections allowed or not, go over the direct connection, both ways.
  for (auto* from : {&dialer_, &listener_}) {
    auto* to = from == &dialer_ ? &listener_ : &dialer_;
    auto fresh = runner_.run(from->host->newStream(to->host->id(), {"/test/echo"}, limitedOk));
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_FALSE((*fresh)->connection()->limited());
    EXPECT_TRUE(runner_.run(roundTrip(*fresh, "direct")));
    (*fresh)->close();
  }

  // Well past the grace, the stream in use keeps the relayed connection open on both sides.
  std::this_thread::sleep_for(kSettleGrace + 1s);
  EXPECT_EQ(directAndRelayed(dialer_, listener_).second.size(), 1u);
  EXPECT_EQ(directAndRelayed(listener_, dialer_).second.size(), 1u);
  EXPECT_TRUE(runner_.run(roundTrip(*held, "still relayed")));

  // Once it ends, the relayed connection goes and the direct one stays.
  (*held)->close();
  held->reset();
  EXPECT_TRUE(eventually([&] { return relayed->isClosed(); }));
  EXPECT_TRUE(eventually([&] {
    return directAndRelayed(dialer_, listener_).second.empty() &&
           directAndRelayed(listener_, dialer_).second.empty();
  }));
  EXPECT_EQ(dialer_.host->connectedness(listener_.host->id()), Connectedness::kConnected);
  EXPECT_EQ(listener_.host->connectedness(dialer_.host->id()), Connectedness::kConnected);
}

// Both hosts listen on TCP and QUIC. The dialer's punch dials reach the listener over both
// (only the listener shares a usable address, as above), so two direct connections come
// up; the listener, which started the upgrade, keeps the first and closes the other.
TEST_F(HolePunchTest, WhenTcpAndQuicBothGetThroughOneDirectConnectionIsKept) {
  makeNode(listener_, true, true, /*quicToo=*/true);
  makeNode(dialer_, true, /*shareAddrs=*/false, /*quicToo=*/true);
  struct Seen {
    std::mutex mu;
    std::vector<ConnectionPtr> direct;  // direct connections the listener got, in order
  };
  auto seen = std::make_shared<Seen>();
  Notifiee n;
  n.connected = [seen, peer = dialer_.host->id()](const ConnectionPtr& c) {
    std::lock_guard lk(seen->mu);
    if (!c->limited() && c->remotePeer() == peer) seen->direct.push_back(c);
  };
  listener_.host->subscribe(n);
  relayedConnection();
  Outcome mine;
  ASSERT_TRUE(listener_.waitFor([](const Outcome&) { return true; }, &mine));
  ASSERT_TRUE(mine.ok) << mine.error;

  // The dials are over after dialTimeout; the surplus goes after the grace on top.
  auto settled = [&] {
    auto [d1, r1] = directAndRelayed(listener_, dialer_);
    auto [d2, r2] = directAndRelayed(dialer_, listener_);
    return d1.size() == 1 && d2.size() == 1 && r1.empty() && r2.empty();
  };
  std::this_thread::sleep_for(2s + kSettleGrace);
  ASSERT_TRUE(eventually(settled));
  std::vector<ConnectionPtr> got;
  {
    std::lock_guard lk(seen->mu);
    got = seen->direct;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(quic::isQuicAddr(got[0]->remoteAddr()), quic::isQuicAddr(got[1]->remoteAddr()))
      << "one connection per transport";
  auto kept = directAndRelayed(listener_, dialer_).first.at(0);
  EXPECT_EQ(kept, got[0]) << "the first direct connection wins";
  EXPECT_TRUE(got[1]->isClosed());
  EXPECT_EQ(mine.via, kept->remoteAddr());
  // The dialer is left with the same transport.
  EXPECT_EQ(quic::isQuicAddr(directAndRelayed(dialer_, listener_).first.at(0)->remoteAddr()),
            quic::isQuicAddr(kept->remoteAddr()));
}

}  // namespace
}  // namespace libp2p::dcutr
