#include "libp2p/host/host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <future>
#include <thread>

#include "core/asio/sleep.h"
#include "core/testing/eventually.h"
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/net/run_on.h"
#include "libp2p/proto/identify.pb.h"
#include "libp2p/proto/parse.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"
#include "libp2p/transport/tcp_transport.h"
#include "libp2p/transport/upgrade.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using test::echo;
using test::echoRoundTrip;
using test::notifiee;
using test::pattern;

constexpr std::string_view kEcho = test::kEchoProtocol;

using zv::test::eventually;

// A loopback TCP listener that never accepts: the kernel completes the connection, then the
// dialer's handshake waits for an answer that never comes.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  Multiaddr addr() const {
    return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" +
                             std::to_string(acceptor_.local_endpoint().port()));
  }
  // Accepts the connection a dialer left in the backlog and reads until it ends. True when
  // the dialer closed it within `limit`.
  bool dialerHungUp(std::chrono::seconds limit) {
    asio::ip::tcp::socket s(io_);
    acceptor_.accept(s);
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Plain recv: Asio's blocking read would wait past the receive timeout.
    char buf[256];
    for (;;) {
      auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n > 0) continue;  // the handshake the dialer sent before it gave up
      return n == 0 || errno == ECONNRESET;
    }
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

using test::refusedAddr;

// Dials UDP addresses by holding each dial until release(), then connecting to `target`
// over TCP. It ignores the cancel signal, like a transport that cannot stop early.
class HeldTransport final : public Transport {
 public:
  HeldTransport(TransportContext ctx, std::vector<Multiaddr> target)
      : tcp_(makeTcpTransport(std::move(ctx), {})), target_(std::move(target)) {}

  std::string_view name() const override { return "held"; }
  bool canDial(const Multiaddr& a) const override { return a.hasProtocol(multiaddr::kUdp); }
  bool canListen(const Multiaddr&) const override { return false; }
  Task<zv::Result<ConnectionPtr>> dial(const Multiaddr&, DialOptions o) override {
    auto now = ++running_;
    for (auto p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {
    }
    co_await zv::sleepCtx(release_, std::chrono::hours(1));
    --running_;
    o.cancel.reset();
    auto c = co_await tcp_->dial(target_[0], std::move(o));
    if (c) {
      std::lock_guard lk(mu_);
      yielded_.push_back(*c);
    }
    co_return c;
  }
  zv::Result<Multiaddr> listen(const Multiaddr&, ConnectionAcceptor) override {
    return zv::makeError(zv::Errc::kUnsupported, "held transport does not listen");
  }
  std::vector<Multiaddr> listenAddrs() const override { return {}; }
  void close() override { release(); }

  void release() { release_->cancel(); }
  int running() const { return running_; }
  int peak() const { return peak_; }
  std::vector<ConnectionPtr> yielded() const {
    std::lock_guard lk(mu_);
    return yielded_;
  }

 private:
  TransportPtr tcp_;
  std::vector<Multiaddr> target_;
  zv::ContextPtr release_ = zv::Context::root();
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
  mutable std::mutex mu_;
  std::vector<ConnectionPtr> yielded_;
};

Multiaddr heldAddr(int i) {
  return *Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(1000 + i) + "/quic-v1");
}

// Passes bytes through until frozen; then drops what is written, as a peer whose machine
// vanished without closing anything would.
class FreezablePipe final : public Pipe {
 public:
  FreezablePipe(std::unique_ptr<Pipe> inner, std::shared_ptr<std::atomic<bool>> frozen)
      : inner_(std::move(inner)), frozen_(std::move(frozen)) {}
  Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    return inner_->readSome(buf);
  }
  Task<zv::Status> write(BytesView data) override {
    if (frozen_->load()) co_return zv::okStatus();
    co_return co_await inner_->write(data);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Pipe> inner_;
  std::shared_ptr<std::atomic<bool>> frozen_;
};

// Two hosts on loopback, driven by a small thread pool; b echoes.
class HostPair : public ::testing::Test {
 public:
  void SetUp() override {
    a_ = net_.listening();
    b_ = net_.listening();
    b_->setStreamHandler(std::string(kEcho), echo);
  }
  // Closes the hosts before anything a test's callbacks use goes away.
  void TearDown() override { net_.close(); }

  // What `self` needs to secure and multiplex a raw pipe as one side of a new connection.
  UpgradeParams upgradeParams(const HostPtr& self, bool initiator) {
    UpgradeParams p;
    p.executor = net_.executor();
    p.identity = self->identity();
    p.initiator = initiator;
    p.direction = initiator ? Direction::kOutbound : Direction::kInbound;
    p.deadline = Clock::now() + 10s;
    return p;
  }

  Task<zv::Result<ConnectionPtr>> upgradeOnStrand(std::unique_ptr<Pipe> pipe, UpgradeParams p) {
    return detail::runOn(asio::make_strand(net_.executor()),
                         upgradePipe(std::move(pipe), std::move(p)));
  }

  // Joins a and b by an upgraded socket pair marked limited, as a relayed circuit is.
  void joinLimited() {
    // (named members, not a structured binding: clang 14 cannot capture one in a lambda)
    auto pipes = test::localPipePair(net_.executor());
    auto& x = pipes.first;
    auto& y = pipes.second;
    auto upgrade = [&](std::unique_ptr<Pipe> pipe, HostPtr self, bool initiator) {
      auto p = upgradeParams(self, initiator);
      p.limited = true;
      return upgradeOnStrand(std::move(pipe), std::move(p));
    };
    auto fa = std::async([&] { return net_.run(upgrade(std::move(x), a_, true)); });
    auto cb = net_.run(upgrade(std::move(y), b_, false));
    auto ca = fa.get();
    ASSERT_TRUE(ca) << ca.error().text;
    ASSERT_TRUE(cb) << cb.error().text;
    EXPECT_EQ((*ca)->remotePeer(), b_->id());
    a_->addConnection(*ca);
    b_->addConnection(*cb);
  }

  test::LoopbackHosts net_;
  HostPtr a_, b_;
};

TEST_F(HostPair, DialsAndEchoesAStreamInBothDirections) {
  auto c = net_.connect(a_, b_);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(a_->connectedness(b_->id()), Connectedness::kConnected);
  auto conns = a_->connectionsToPeer(b_->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->direction(), Direction::kOutbound);
  EXPECT_FALSE(conns[0]->limited());
  EXPECT_EQ(conns[0]->remoteAddr(), b_->listenAddrs()[0]);
  // The dialer may finish its upgrade before the listener has filed the connection.
  ASSERT_TRUE(eventually([&] { return b_->connectionsToPeer(a_->id()).size() == 1; }));
  for (const auto& c : {conns[0], b_->connectionsToPeer(a_->id()).at(0)}) {
    const auto st = c->state();
    EXPECT_EQ(st.transport, "tcp");
    EXPECT_EQ(st.security, "/noise");
    EXPECT_EQ(st.muxer, "/yamux/1.0.0");
  }

  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{3} << 20}) {
    auto data = pattern(size, unsigned(size));
    auto got = net_.run(echoRoundTrip(a_, b_->id(), data));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, data) << size;
  }
  // The listener side opens streams on the same connection.
  a_->setStreamHandler(std::string(kEcho), echo);
  auto got = net_.run(echoRoundTrip(b_, a_->id(), pattern(1000, 3)));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->size(), 1000u);
  EXPECT_EQ(b_->connectionsToPeer(a_->id()).size(), 1u);
}

TEST_F(HostPair, ConcurrentBulkStreamsArriveIntactInBothDirections) {
  // Large batches are sealed and opened off the connection's strand; several streams at
  // once interleave their frames, and every byte must come back in order.
  ASSERT_TRUE(net_.connect(a_, b_));
  a_->setStreamHandler(std::string(kEcho), echo);
  std::vector<std::future<zv::Result<Bytes>>> got;
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < 6; ++i) {
    sent.push_back(pattern((std::size_t{5} << 20) + i * 4099, i));
    auto from = i % 2 ? b_ : a_;
    auto to = i % 2 ? a_->id() : b_->id();
    got.push_back(std::async(std::launch::async, [this, from, to, d = sent.back()] {
      return net_.run(echoRoundTrip(from, to, d));
    }));
  }
  for (unsigned i = 0; i < got.size(); ++i) {
    auto r = got[i].get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(*r == sent[i]) << "stream " << i;
  }
  EXPECT_EQ(a_->connectionsToPeer(b_->id()).size(), 1u);
}

TEST_F(HostPair, KeepAliveHoldsAnIdleConnectionAndDropsAPeerThatFellSilent) {
  auto upgrade = [&](std::unique_ptr<Pipe> pipe, HostPtr self, bool initiator) {
    auto p = upgradeParams(self, initiator);
    // Short, but with room for a loaded test machine to answer in time. b, whose sending
    // freezes, hears no answers to its own pings either: its time-out is long, so the close
    // a reports is a's keep-alive giving up and not b hanging up first.
    p.muxer.keepAliveInterval = 200ms;
    p.muxer.keepAliveTimeout = initiator ? 1s : 60s;
    return upgradeOnStrand(std::move(pipe), std::move(p));
  };
  auto pipes = test::localPipePair(net_.executor());
  auto& pa = pipes.first;
  auto& pb = pipes.second;
  auto frozen = std::make_shared<std::atomic<bool>>(false);
  auto fb = std::async(std::launch::async, [&] {
    return net_.run(upgrade(std::make_unique<FreezablePipe>(std::move(pb), frozen), b_, false));
  });
  auto ca = net_.run(upgrade(std::move(pa), a_, true));
  auto cb = fb.get();
  ASSERT_TRUE(ca) << ca.error().text;
  ASSERT_TRUE(cb) << cb.error().text;
  std::promise<zv::Error> closedA;
  (*ca)->start([](StreamPtr) {}, [&](const zv::Error& e) { closedA.set_value(e); });
  (*cb)->start([](StreamPtr) {}, [](const zv::Error&) {});
  auto f = closedA.get_future();

  // Several keep-alive rounds pass on an idle connection: both sides answer.
  EXPECT_EQ(f.wait_for(3s), std::future_status::timeout);
  EXPECT_FALSE((*ca)->isClosed());

  // b stops sending anything: a gives up within an interval and a timeout.
  frozen->store(true);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto why = f.get();
  EXPECT_EQ(why.kind, zv::Errc::kTimeout);
  EXPECT_NE(why.text.find("keep-alive"), std::string::npos) << why.text;
  (*cb)->close();
}

TEST_F(HostPair, IdentifyFillsThePeerStoreOnBothSides) {
  std::promise<void> identifiedA, identifiedB;
  a_->subscribe(
      notifiee(&Notifiee::identified, [&](const ConnectionPtr&) { identifiedA.set_value(); }));
  b_->subscribe(
      notifiee(&Notifiee::identified, [&](const ConnectionPtr&) { identifiedB.set_value(); }));
  ASSERT_TRUE(net_.connect(a_, b_));
  ASSERT_EQ(identifiedA.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(identifiedB.get_future().wait_for(10s), std::future_status::ready);

  EXPECT_TRUE(a_->peerStore().supports(b_->id(), kEcho));
  EXPECT_TRUE(a_->peerStore().supports(b_->id(), kIdentifyProtocol));
  EXPECT_FALSE(b_->peerStore().supports(a_->id(), kEcho));
  auto info = a_->peerStore().info(b_->id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocolVersion, "ipfs/0.1.0");
  ASSERT_TRUE(info->publicKey);
  EXPECT_EQ(PeerId::fromPublicKey(*info->publicKey), b_->id());
  auto addrs = b_->peerStore().addrs(a_->id());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), a_->listenAddrs()[0]), addrs.end());
}

TEST_F(HostPair, RefusedProtocolsAndWrongPeersGiveClearErrors) {
  auto s = net_.run(a_->newStream(b_->id(), {"/nope/1"}, {.deadline = Clock::now() + 10s}));
  // No address known yet: nothing to dial.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, zv::Errc::kNotFound);

  ASSERT_TRUE(net_.connect(a_, b_));
  s = net_.run(a_->newStream(b_->id(), {"/nope/1", "/nope/2"}, {.deadline = Clock::now() + 10s}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("protocol not supported"), std::string::npos) << s.error().text;
  // The second choice is taken when the first is refused.
  s = net_.run(
      a_->newStream(b_->id(), {"/nope/1", std::string(kEcho)}, {.deadline = Clock::now() + 10s}));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ((*s)->protocol(), kEcho);

  // Dialing b's address while expecting another peer fails the security handshake.
  auto c = net_.listening();
  auto wrong = net_.run(c->connect(a_->id(), b_->listenAddrs(), Clock::now() + 10s));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("noise handshake"), std::string::npos) << wrong.error().text;
  c->close();
}

TEST_F(HostPair, ReadDeadlineTimesOutAndTheStreamStaysUsable) {
  ASSERT_TRUE(net_.connect(a_, b_));
  auto s =
      net_.run(a_->newStream(b_->id(), {std::string(kEcho)}, {.deadline = Clock::now() + 10s}));
  ASSERT_TRUE(s);
  auto stream = *s;
  stream->setReadDeadline(Clock::now() + 50ms);
  std::uint8_t b[1];
  auto r = net_.run(stream->readSome(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, zv::Errc::kTimeout);
  stream->setReadDeadline(kNoDeadline);
  ASSERT_TRUE(net_.run(stream->write(Bytes{42})));
  r = net_.run(stream->readSome(b));
  ASSERT_TRUE(r);
  EXPECT_EQ(b[0], 42);
  stream->close();
}

TEST_F(HostPair, ResetByTheHandlerReachesTheOpenerAndTheConnectionLivesOn) {
  b_->setStreamHandler("/test/reset", [](StreamPtr s) -> Task<void> {
    std::uint8_t buf[100];
    (void)co_await s->readSome(buf);
    s->reset();
  });
  ASSERT_TRUE(net_.connect(a_, b_));
  auto s = net_.run(a_->newStream(b_->id(), {"/test/reset"}, {.deadline = Clock::now() + 10s}));
  ASSERT_TRUE(s);
  ASSERT_TRUE(net_.run((*s)->write(Bytes(10, 1))));
  std::uint8_t buf[10];
  auto r = net_.run((*s)->readSome(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "stream reset");
  auto got = net_.run(echoRoundTrip(a_, b_->id(), pattern(5000, 1)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 5000u);
}

TEST_F(HostPair, ManyConcurrentStreamsToANewPeerShareOneDialAndOneConnection) {
  // Not connected yet: every stream needs the dial, and only one may happen.
  a_->peerStore().addAddrs(b_->id(), b_->listenAddrs(), kTempAddrTTL);
  constexpr int kStreams = 300;
  std::vector<std::future<bool>> done;
  std::vector<std::promise<bool>> ps(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    net_.runner().spawn([](HostPair* t, int i, std::promise<bool>& p) -> Task<void> {
      auto data = pattern(10000 + i, unsigned(i));
      // (the call stays out of co_await: GCC 12 destroys its default argument twice)
      auto roundTrip = echoRoundTrip(t->a_, t->b_->id(), data);
      auto got = co_await std::move(roundTrip);
      p.set_value(got && *got == data);
    }(this, i, ps[i]));
  }
  for (auto& p : ps) EXPECT_TRUE(p.get_future().get());
  EXPECT_EQ(a_->connectionsToPeer(b_->id()).size(), 1u);
}

TEST_F(HostPair, LimitedConnectionsCarryOnlyStreamsThatAllowThem) {
  ASSERT_NO_FATAL_FAILURE(joinLimited());
  EXPECT_EQ(a_->connectedness(b_->id()), Connectedness::kLimited);

  b_->setStreamHandler("/test/limited-ok", echo, {.allowLimited = true});
  auto s =
      net_.run(a_->newStream(b_->id(), {std::string(kEcho)}, {.deadline = Clock::now() + 10s}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, zv::Errc::kDenied);
  // The opener allows it, but the handler does not: refused at negotiation.
  s = net_.run(a_->newStream(b_->id(), {std::string(kEcho)},
                             {.deadline = Clock::now() + 10s, .allowLimited = true}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("protocol not supported"), std::string::npos) << s.error().text;
  s = net_.run(a_->newStream(b_->id(), {"/test/limited-ok"},
                             {.deadline = Clock::now() + 10s, .allowLimited = true}));
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE(net_.run((*s)->write(Bytes{1, 2, 3})));
  std::uint8_t back[3];
  ASSERT_TRUE(net_.run(readExact(**s, back)));
  EXPECT_EQ(back[2], 3);
}

TEST_F(HostPair, AdvertisedAddressesExpandWildcardsAndPassTheFilter) {
  auto h = net_.make();
  ASSERT_TRUE(h->listen({*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")}));
  auto port = *h->listenAddrs()[0].valueFor(multiaddr::kTcp);
  auto loopback = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port);
  auto has = [](const std::vector<Multiaddr>& v, const Multiaddr& a) {
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  EXPECT_TRUE(has(h->addrs(), loopback));
  EXPECT_FALSE(has(h->addrs(), h->listenAddrs()[0]));  // never the wildcard itself

  auto extra = *Multiaddr::parse("/ip4/203.0.113.7/tcp/4101");
  h->setExtraAddrs({extra});
  h->setAddrFilter([](std::vector<Multiaddr> in) {
    std::erase_if(in, [](const Multiaddr& a) { return multiaddr::isLoopback(a); });
    return in;
  });
  auto got = h->addrs();
  EXPECT_FALSE(has(got, loopback));
  EXPECT_TRUE(has(got, extra));
  h->close();
}

TEST_F(HostPair, AStreamWeClosedIsResetWhenThePeerNeverClosesItsSide) {
  HostOptions opts;
  opts.muxer.closeLinger = 100ms;
  auto c = net_.make(opts);
  std::promise<std::string> outcome;
  b_->setStreamHandler("/test/never-closes", [&](StreamPtr s) -> Task<void> {
    std::uint8_t buf[16];
    while (true) {
      auto n = co_await s->readSome(buf);
      if (!n || *n == 0) break;
    }
    // Keep writing, never closing: only a reset from the other side ends this.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      Bytes one(1, 1);
      auto st = co_await s->write(one);
      if (!st) {
        outcome.set_value(st.error().text);
        co_return;
      }
    }
    outcome.set_value("never reset");
  });
  ASSERT_TRUE(net_.run(c->connect(b_->id(), b_->listenAddrs(), Clock::now() + 10s)));
  auto s =
      net_.run(c->newStream(b_->id(), {"/test/never-closes"}, {.deadline = Clock::now() + 10s}));
  ASSERT_TRUE(s);
  (*s)->close();
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "stream reset");
  c->close();
}

TEST_F(HostPair, AConnectionUpgradesInsideAStreamAsARelayedCircuitDoes) {
  auto upgrade = [&](StreamPtr s, HostPtr self, bool initiator) {
    auto p = upgradeParams(self, initiator);
    p.limited = true;
    return upgradeOnStrand(pipeOverStream(std::move(s)), std::move(p));
  };
  std::promise<zv::Result<ConnectionPtr>> inner;
  b_->setStreamHandler("/test/circuit", [&](StreamPtr s) -> Task<void> {
    inner.set_value(co_await upgrade(std::move(s), b_, false));
  });
  ASSERT_TRUE(net_.connect(a_, b_));
  auto carrier =
      net_.run(a_->newStream(b_->id(), {"/test/circuit"}, {.deadline = Clock::now() + 10s}));
  ASSERT_TRUE(carrier);
  auto ca = net_.run(upgrade(*carrier, a_, true));
  auto cb = inner.get_future().get();
  ASSERT_TRUE(ca) << ca.error().text;
  ASSERT_TRUE(cb) << cb.error().text;
  EXPECT_EQ((*ca)->remotePeer(), b_->id());
  EXPECT_EQ((*cb)->remotePeer(), a_->id());
  EXPECT_TRUE((*ca)->limited());

  // Raw streams through the inner connection: b echoes them.
  (*cb)->start([this](StreamPtr s) { net_.runner().spawn(echo(std::move(s))); },
               [](const zv::Error&) {});
  (*ca)->start([](StreamPtr) {}, [](const zv::Error&) {});
  auto s = net_.run((*ca)->openStream(Clock::now() + 10s));
  ASSERT_TRUE(s);
  auto data = pattern(300000, 9);
  ASSERT_TRUE(net_.run((*s)->write(data)));
  Bytes back(data.size());
  ASSERT_TRUE(net_.run(readExact(**s, back)));
  EXPECT_EQ(back, data);
  (*s)->close();
  (*ca)->close();
  (*cb)->close();
}

TEST_F(HostPair, ClosePeerDisconnectsAndNotifies) {
  std::promise<void> gone;
  b_->subscribe(notifiee(&Notifiee::disconnected, [&](const ConnectionPtr& c) {
    if (c->remotePeer() == a_->id()) gone.set_value();
  }));
  ASSERT_TRUE(net_.connect(a_, b_));
  auto rtt = net_.run(a_->ping(b_->id(), Clock::now() + 10s));
  ASSERT_TRUE(rtt) << rtt.error().text;
  EXPECT_GT(rtt->count(), 0);
  a_->closePeer(b_->id());
  EXPECT_EQ(a_->connectedness(b_->id()), Connectedness::kNotConnected);
  ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b_->connectedness(a_->id()), Connectedness::kNotConnected);
}

TEST_F(HostPair, GarbageOnTheListenerIsDroppedAndTheHostKeepsServing) {
  auto ep = b_->listenAddrs()[0];
  auto port = std::stoi(*ep.valueFor(multiaddr::kTcp));
  for (std::string junk :
       {std::string("\x13/multistream/1.0.0\n\x07/noise\n\x00\x0a", 30) + std::string(10, '\xff'),
        std::string(12, '\x80'), std::string("GET / HTTP/1.1\r\n") + std::string(100, 'x')}) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(junk), ec);
    char buf[4096];
    // The listener answers what it understands, then closes the connection on us.
    while (!ec) sock.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  ASSERT_TRUE(net_.connect(a_, b_));
  auto got = net_.run(echoRoundTrip(a_, b_->id(), pattern(100, 2)));
  ASSERT_TRUE(got);
}

TEST_F(HostPair, ADeadFirstAddressDoesNotHoldUpTheGoodOneAndItsDialIsCancelled) {
  SilentListener dead;
  auto start = Clock::now();
  auto c = net_.run(a_->connect(b_->id(), {dead.addr(), b_->listenAddrs()[0]}, start + 60s));
  ASSERT_TRUE(c) << c.error().text;
  // Dialed one after the other, the dead address would have held the good one for the
  // whole minute.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ((*c)->remoteAddr(), b_->listenAddrs()[0]);
  EXPECT_EQ(a_->connectionsToPeer(b_->id()).size(), 1u);
  // The losing dial was stopped, not left to run into the deadline.
  EXPECT_TRUE(dead.dialerHungUp(20s));
}

TEST_F(HostPair, FailedDialsStartTheNextAddressWithoutWaitingForTheStagger) {
  HostOptions slow;
  slow.dialStagger = std::chrono::hours(1);
  auto c = net_.listening(slow);
  auto r = net_.run(c->connect(b_->id(), {refusedAddr(), refusedAddr(), b_->listenAddrs()[0]},
                               Clock::now() + 30s));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)->remoteAddr(), b_->listenAddrs()[0]);
  c->close();
}

TEST_F(HostPair, ADirectAddressIsDialedBeforeARelayedOneListedFirst) {
  HostOptions slow;
  slow.dialStagger = std::chrono::hours(1);
  auto c = net_.listening(slow);
  auto held = std::make_shared<HeldTransport>(c->transportContext(), b_->listenAddrs());
  c->addTransport(held);
  // A circuit through some relay, first in the list: were it dialed first, the direct address
  // would wait the whole stagger behind it.
  auto circuit = *Multiaddr::parse("/ip4/127.0.0.1/udp/1001/quic-v1/p2p/" + a_->id().toBase58() +
                                   "/p2p-circuit");
  auto r = net_.run(c->connect(b_->id(), {circuit, b_->listenAddrs()[0]}, Clock::now() + 30s));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)->remoteAddr(), b_->listenAddrs()[0]);
  EXPECT_EQ(held->running(), 0);
  c->close();
}

TEST_F(HostPair, WhenEveryAddressFailsTheErrorNamesThePeerAndACause) {
  // One listener per case: dials leave from a's listening port, so a second dial from it
  // to the same dead listener would meet the first one's connection and fail at once.
  SilentListener dead, dead2;
  struct Case {
    std::string name;
    std::vector<Multiaddr> addrs;
    std::chrono::milliseconds budget;
    zv::Errc want;
    std::string cause;
  };
  Case cases[] = {
      {"refused", {refusedAddr(), refusedAddr()}, 30000ms, zv::Errc::kIo, "dial /ip4/127.0.0.1"},
      {"no transport", {heldAddr(1)}, 30000ms, zv::Errc::kUnsupported, "no transport"},
      {"hangs", {dead.addr()}, 300ms, zv::Errc::kTimeout, ""},
      {"refused then hangs", {refusedAddr(), dead2.addr()}, 300ms, zv::Errc::kTimeout, ""},
  };
  for (auto& c : cases) {
    auto r = net_.run(a_->connect(b_->id(), c.addrs, Clock::now() + c.budget));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().text.rfind("failed to dial " + b_->id().toBase58() + ": ", 0), 0u)
        << c.name << ": " << r.error().text;
    EXPECT_NE(r.error().text.find(c.cause), std::string::npos) << c.name << ": " << r.error().text;
  }
  EXPECT_EQ(a_->connectedness(b_->id()), Connectedness::kNotConnected);
}

TEST_F(HostPair, AConnectionALosingDialYieldsLateIsClosed) {
  auto held = std::make_shared<HeldTransport>(a_->transportContext(), b_->listenAddrs());
  a_->addTransport(held);
  auto c = net_.run(a_->connect(b_->id(), {heldAddr(1), b_->listenAddrs()[0]}, Clock::now() + 30s));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_EQ(held->running(), 1);
  held->release();
  ASSERT_TRUE(eventually([&] { return held->yielded().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return held->yielded()[0]->isClosed(); }));
  EXPECT_EQ(a_->connectionsToPeer(b_->id()).size(), 1u);
  EXPECT_TRUE(eventually([&] { return b_->connectionsToPeer(a_->id()).size() == 1; }));
  EXPECT_FALSE((*c)->isClosed());
}

TEST_F(HostPair, AtMostEightDialsToAPeerRunAtOnce) {
  HostOptions quick;
  quick.dialStagger = 1ms;
  auto c = net_.listening(quick);
  auto held = std::make_shared<HeldTransport>(c->transportContext(), b_->listenAddrs());
  c->addTransport(held);
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < 12; ++i) addrs.push_back(heldAddr(i));
  auto dialing =
      std::async([&] { return net_.run(c->connect(b_->id(), addrs, Clock::now() + 30s)); });
  ASSERT_TRUE(eventually([&] { return held->running() == 8; }));
  // Far longer than the 1 ms stagger: a ninth dial would have started by now.
  std::this_thread::sleep_for(200ms);
  held->release();
  auto r = dialing.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(held->peak(), 8);
  EXPECT_EQ(c->connectionsToPeer(b_->id()).size(), 1u);
  c->close();
}

// Both hosts connected and identified, so each knows the other takes pushes.
class PushPair : public HostPair {
 public:
  void SetUp() override {
    HostPair::SetUp();
    std::promise<void> ia, ib;
    auto ta = a_->subscribe(notifiee(&Notifiee::identified, [&](auto&) { ia.set_value(); }));
    auto tb = b_->subscribe(notifiee(&Notifiee::identified, [&](auto&) { ib.set_value(); }));
    ASSERT_TRUE(net_.connect(a_, b_));
    ASSERT_EQ(ia.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(ib.get_future().wait_for(10s), std::future_status::ready);
    a_->unsubscribe(ta);
    b_->unsubscribe(tb);
    a_->subscribe(notifiee(&Notifiee::updated, [this](const ConnectionPtr& c) {
      if (c->remotePeer() == b_->id()) ++updates_;
    }));
  }

  // Sends `msg` to b as a push from a, the way a peer would; true when b took it.
  bool pushToB(const pb::Identify& msg) {
    auto s = net_.run(a_->newStream(b_->id(), {std::string(kIdentifyPushProtocol)},
                                    {.deadline = Clock::now() + 10s}));
    EXPECT_TRUE(s);
    if (!s) return false;
    // b may reset the stream before a large message is all written.
    if (!net_.run(writeDelimited(**s, proto::serialize(msg)))) return false;
    (*s)->closeWrite();
    return bool(net_.run(readToEnd(**s, 16)));
  }

  std::atomic<int> updates_{0};
};

TEST_F(PushPair, ABurstOfNewHandlersReachesTheConnectedPeerAsOnePush) {
  for (auto p : {"/test/late/1", "/test/late/2", "/test/late/3"}) b_->setStreamHandler(p, echo);
  ASSERT_TRUE(eventually([&] { return updates_ > 0; }));
  for (auto p : {"/test/late/1", "/test/late/2", "/test/late/3"}) {
    EXPECT_TRUE(a_->peerStore().supports(b_->id(), p)) << p;
  }
  EXPECT_TRUE(a_->peerStore().supports(b_->id(), kEcho));
  // Well past the push delay: no second push followed.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(updates_, 1);
  EXPECT_EQ(a_->connectionsToPeer(b_->id()).size(), 1u);

  b_->removeStreamHandler("/test/late/2");
  EXPECT_TRUE(eventually([&] { return !a_->peerStore().supports(b_->id(), "/test/late/2"); }));
  EXPECT_TRUE(a_->peerStore().supports(b_->id(), "/test/late/1"));
  // Replacing a handler changes nothing a peer can see.
  b_->setStreamHandler("/test/late/1", echo);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(updates_, 2);
}

TEST_F(HostPair, PushesTravelOverALimitedConnection) {
  std::promise<void> ia, ib;
  a_->subscribe(notifiee(&Notifiee::identified, [&](auto&) { ia.set_value(); }));
  b_->subscribe(notifiee(&Notifiee::identified, [&](auto&) { ib.set_value(); }));
  ASSERT_NO_FATAL_FAILURE(joinLimited());
  ASSERT_EQ(ia.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(ib.get_future().wait_for(10s), std::future_status::ready);
  b_->setStreamHandler("/test/late/limited", echo);
  EXPECT_TRUE(eventually([&] { return a_->peerStore().supports(b_->id(), "/test/late/limited"); }));
  EXPECT_EQ(a_->connectedness(b_->id()), Connectedness::kLimited);
}

TEST_F(PushPair, NewAdvertisedAddressesArePushedAndOldOnesFadeOut) {
  auto extra = *Multiaddr::parse("/ip4/203.0.113.9/tcp/4001");
  auto has = [&](const Multiaddr& m) {
    auto v = a_->peerStore().addrs(b_->id());
    return std::find(v.begin(), v.end(), m) != v.end();
  };
  b_->setExtraAddrs({extra});
  ASSERT_TRUE(eventually([&] { return has(extra); }));
  // Filtered out again: a's store stops counting on it.
  b_->setAddrFilter([extra](std::vector<Multiaddr> in) {
    std::erase(in, extra);
    return in;
  });
  ASSERT_TRUE(eventually([&] { return updates_ == 2; }));
  EXPECT_TRUE(has(b_->listenAddrs()[0]));
  // Still there for a while, but now the first to expire (addresses come latest expiry first).
  EXPECT_EQ(a_->peerStore().addrs(b_->id()).back(), extra);
}

TEST_F(PushPair, APushChangesOnlyTheFieldsItCarriesAndOneWithAForeignKeyIsRefused) {
  auto before = b_->peerStore().info(a_->id());
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->agentVersion.empty());

  pb::Identify onlyProtocols;
  onlyProtocols.add_protocols("/test/pushed/1");
  onlyProtocols.add_protocols(std::string(kIdentifyPushProtocol));
  ASSERT_TRUE(pushToB(onlyProtocols));
  auto after = b_->peerStore().info(a_->id());
  EXPECT_EQ(after->protocols,
            (std::vector<std::string>{std::string(kIdentifyPushProtocol), "/test/pushed/1"}));
  EXPECT_EQ(after->agentVersion, before->agentVersion);
  EXPECT_EQ(after->protocolVersion, before->protocolVersion);
  ASSERT_TRUE(after->publicKey);

  pb::Identify foreign;
  auto key = PrivateKey::generateEd25519()->publicKey().marshal();
  foreign.set_publickey(key.data(), key.size());
  foreign.add_protocols("/test/stolen/1");
  foreign.set_agentversion("impostor/1");
  EXPECT_FALSE(pushToB(foreign));
  after = b_->peerStore().info(a_->id());
  EXPECT_FALSE(b_->peerStore().supports(a_->id(), "/test/stolen/1"));
  EXPECT_EQ(after->agentVersion, before->agentVersion);

  pb::Identify oversized;
  oversized.set_agentversion(std::string(100 * 1024, 'x'));
  EXPECT_FALSE(pushToB(oversized));
  EXPECT_EQ(b_->peerStore().info(a_->id())->agentVersion, before->agentVersion);
}

}  // namespace
}  // namespace libp2p
