/*
 * Exercises the QUIC transport over loopback, from port selection and stream traffic up to hole
 * punching. The tests on the QuicHosts fixture mostly build full hosts with makeHost, connect them
 * through quicAddrOf and wait for coroutines with net_.run. The hole-punch test instead drives two
 * bare transports, since it needs control over who initiates and has to see what reaches the
 * acceptor. The SharedPort test calls pickSharedPort with no host at all.
 */
#include "libp2p/quic/transport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"

namespace libp2p::quic {
namespace {

using namespace std::chrono_literals;

using test::pattern;

// Hosts on loopback that speak QUIC, driven by a small thread pool (so calls into the
// transport come from several threads).
class QuicHosts : public ::testing::Test {
 public:
  // A host listening on TCP and QUIC with one port, answering the echo protocol.
  HostPtr makeHost() {
    auto h = net_.make();
    auto port = listenTcpAndQuic(*h, "127.0.0.1");
    EXPECT_TRUE(port) << port.error().text;
    h->setStreamHandler(std::string(test::kEchoProtocol), test::echo);
    return h;
  }

  // Takes the first QUIC entry among the listen addresses and yields an empty Multiaddr when there
  // is none.
  static Multiaddr quicAddrOf(const HostPtr& h) {
    for (const auto& a : h->listenAddrs()) {
      if (isQuicAddr(a)) return a;
    }
    return {};
  }

  test::LoopbackHosts net_;
};

TEST_F(QuicHosts, ListenOnTcpAndQuicWithOnePort) {
  auto h = makeHost();
  auto addrs = h->listenAddrs();
  // The size check must stop the test here, because the indexing below relies on exactly two
  // entries, TCP first and QUIC second.
  ASSERT_EQ(addrs.size(), 2u);
  auto tcpPort = addrs[0].valueFor(multiaddr::kTcp);
  auto udpPort = addrs[1].valueFor(multiaddr::kUdp);
  ASSERT_TRUE(tcpPort && udpPort);
  EXPECT_EQ(*tcpPort, *udpPort);
  EXPECT_EQ(addrs[1].toString(), "/ip4/127.0.0.1/udp/" + *udpPort + "/quic-v1");
}

TEST_F(QuicHosts, EchoAndIdentifyRunOverQuic) {
  auto a = makeHost();
  auto b = makeHost();
  // Set from the hosts' callbacks, and set_value throws on a second call, so each host may report
  // identification just once here. Subscribing comes before the connect so that an early event is
  // not missed.
  std::promise<void> identifiedA, identifiedB;
  Notifiee na, nb;
  na.identified = [&](const ConnectionPtr&) { identifiedA.set_value(); };
  nb.identified = [&](const ConnectionPtr&) { identifiedB.set_value(); };
  a->subscribe(na);
  b->subscribe(nb);

  auto c = net_.run(a->connect(b->id(), {quicAddrOf(b)}, Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ((*c)->remoteAddr(), quicAddrOf(b));
  EXPECT_EQ((*c)->state().transport, "quic-v1");
  EXPECT_EQ((*c)->state().muxer, "") << "streams are QUIC's own";
  ASSERT_EQ(identifiedA.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(identifiedB.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(a->peerStore().supports(b->id(), test::kEchoProtocol));
  auto info = a->peerStore().info(b->id());
  ASSERT_TRUE(info && info->publicKey);
  EXPECT_EQ(PeerId::fromPublicKey(*info->publicKey), b->id());
  // b saw a's connection come from a's own listening port.
  auto back = b->connectionsToPeer(a->id());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->remoteAddr(), quicAddrOf(a));

  // Covers an empty payload, a single byte, 70000 bytes (more than a 16-bit length can hold) and 3
  // << 20 = 3145728 bytes. The size doubles as the pattern's seed.
  for (size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{3} << 20}) {
    auto data = pattern(size, static_cast<unsigned>(size));
    auto got = net_.run(test::echoRoundTrip(a, b->id(), data));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, data) << size;
  }
  // And the other way on the same connection.
  auto got = net_.run(test::echoRoundTrip(b, a->id(), pattern(1000, 3)));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->size(), 1000u);
  EXPECT_EQ(a->connectionsToPeer(b->id()).size(), 1u);
}

TEST_F(QuicHosts, ConcurrentStreamsFromManyThreads) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(net_.run(a->connect(b->id(), {quicAddrOf(b)}, Clock::now() + 10s)));
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 64; i++) {
    results.push_back(std::async(std::launch::async, [&, i] {
      // Size and seed differ per stream, from 20000 bytes at i = 0 to 20000 + 63 * 101 = 26363 at
      // i = 63, so bytes delivered to the wrong stream would fail the comparison.
      auto data = pattern(20000 + i * 101, static_cast<unsigned>(i));
      auto got = net_.run(test::echoRoundTrip(a, b->id(), data));
      return got && *got == data;
    }));
  }
  int ok = 0;
  for (auto& r : results) ok += r.get() ? 1 : 0;
  EXPECT_EQ(ok, 64);
  EXPECT_EQ(a->connectionsToPeer(b->id()).size(), 1u);
}

TEST_F(QuicHosts, AConnectionListsTheIdsOfItsOpenStreams) {
  auto a = makeHost();
  auto b = makeHost();
  auto c = net_.run(a->connect(b->id(), {quicAddrOf(b)}, Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  auto s = net_.run(
      a->newStreamOn(*c, {std::string(test::kEchoProtocol)}, {.deadline = Clock::now() + 10s}));
  ASSERT_TRUE(s) << s.error().text;
  auto ids = (*c)->streamIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), (*s)->id()), ids.end());
  // Copied out because the stream handle is replaced below while the id is still needed for the
  // search.
  const auto id = (*s)->id();
  (*s)->reset();
  // Overwriting the result lets go of the test's reference to the stream; the id may still linger
  // for a moment, hence the polling.
  s = zv::makeError("dropped");
  EXPECT_TRUE(zv::test::eventually([&] {
    auto now = (*c)->streamIds();
    return std::find(now.begin(), now.end(), id) == now.end();
  }));
}

TEST_F(QuicHosts, DialingTheWrongPeerFailsWithAClearError) {
  auto a = makeHost();
  auto b = makeHost();
  auto other = makeHost();
  // The address leads to b while the expected identity is other's, so the dial reaches a live host
  // and has to fail on the identity.
  auto c = net_.run(a->connect(other->id(), {quicAddrOf(b)}, Clock::now() + 10s));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text.find("peer id mismatch"), std::string::npos) << c.error().text;
}

TEST_F(QuicHosts, APassiveHolePunchReturnsThePeersIncomingConnection) {
  // Both sides of a simultaneous open: a dials b as usual; b, told not to initiate, sends
  // punch packets and takes a's incoming connection as the result of its own dial.
  struct Side {
    PrivateKey key = *PrivateKey::generateEd25519();
    std::shared_ptr<Transport> t;
    Multiaddr addr;
    std::vector<ConnectionPtr> accepted;
    std::mutex mu;
    PeerId id() const { return PeerId::fromPublicKey(key.publicKey()); }
  };
  Side a, b;
  for (Side* side : {&a, &b}) {
    side->t = makeQuicTransport({net_.executor(), side->key, side->id()});
    auto bound =
        side->t->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"), [side](ConnectionPtr c) {
          std::lock_guard lk(side->mu);
          side->accepted.push_back(c);
        });
    ASSERT_TRUE(bound) << bound.error().text;
    // Listening on port 0 lets the system choose, so the address to dial is the one listen
    // returned.
    side->addr = *bound;
  }
  DialOptions passive;
  passive.expectedPeer = a.id();
  passive.deadline = Clock::now() + 10s;
  passive.securityInitiator = false;
  auto punched =
      std::async(std::launch::async, [&] { return net_.run(b.t->dial(a.addr, passive)); });
  // Gives the passive dial time to start waiting; a connection arriving earlier would have no dial
  // to claim it and would go to the acceptor.
  std::this_thread::sleep_for(50ms);
  DialOptions active;
  active.expectedPeer = b.id();
  active.deadline = Clock::now() + 10s;
  auto dialed = net_.run(a.t->dial(b.addr, active));
  ASSERT_TRUE(dialed) << dialed.error().text;
  auto got = punched.get();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ((*got)->remotePeer(), a.id());
  // Inbound although a dial returned it: a opened the connection and b merely claimed it.
  EXPECT_EQ((*got)->direction(), Direction::kInbound);
  EXPECT_EQ((*got)->remoteAddr(), a.addr);
  {
    std::lock_guard lk(b.mu);
    EXPECT_TRUE(b.accepted.empty());  // the connection went to the dial, not the listener
  }

  // With nobody dialing, the passive side gives up at its deadline.
  passive.deadline = Clock::now() + 300ms;
  // The roles are swapped here: a waits passively for b, which does not dial, so the 300 ms
  // deadline has to end the wait. The lambda copies passive to change just the expected peer.
  auto lonely = net_.run(a.t->dial(b.addr, [&] {
    DialOptions o = passive;
    o.expectedPeer = b.id();
    return o;
  }()));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().kind, zv::Errc::kTimeout);
  a.t->close();
  b.t->close();
}

TEST(SharedPort, TakesThePreferredPortWhenFree) {
  auto any = pickSharedPort("127.0.0.1");
  ASSERT_TRUE(any) << any.error().text;
  auto again = pickSharedPort("127.0.0.1", *any);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *any);
  EXPECT_FALSE(pickSharedPort("not an ip"));
}

}  // namespace
}  // namespace libp2p::quic
