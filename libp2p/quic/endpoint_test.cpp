/*
 * Each test runs two or more endpoints on loopback inside one process, with a single io_context
 * driving every socket, timer and coroutine from one thread. A typical test builds its peers,
 * gives the server an acceptor, then hands run() a coroutine that dials, opens streams and
 * compares what returns with what was sent. The acceptor has to be installed before the dial,
 * because an endpoint without one refuses handshakes. Everything shares that thread, so the tests
 * wait by suspending, and plain counters and flags need no locks. The teardown test builds its own
 * io_context because it checks what remains after the loop is destroyed.
 */
#include "libp2p/quic/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "libp2p/testing/streams.h"
#include "libp2p/tls/identity.h"

namespace libp2p::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The seed is 32 consecutive byte values, so 1 gives 1, 2, ... 32. The same argument gives the
// same key and therefore the same peer id, which lets a test rebuild an identity with a second
// call instead of passing the key around.
PrivateKey keyFromSeed(uint8_t first) {
  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(first + i);
  return *PrivateKey::ed25519FromSeed(seed);
}

// The deadline is fixed when the argument is evaluated, so a call nested in a loop or a coroutine
// counts from the moment that call is made.
Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

// Reads until end of stream (bounded by `limit`).
Task<zv::Result<Bytes>> readAll(Stream& s, size_t limit) {
  Bytes out;
  uint8_t buf[64 * 1024];
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return std::move(n).error();
    // A successful read of zero bytes marks the end of the stream; a failure was returned as an
    // error just above, so a reset can't pass for a short but complete answer.
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
    // The check runs after the append, so exactly `limit` bytes are accepted and the buffer can
    // exceed the limit by at most one read of 64 KiB before the error.
    if (out.size() > limit) co_return zv::makeError(zv::Errc::kTooLarge, "too much");
  }
}

// Gives the expected byte for any offset without keeping a copy of the data: offset 0 gives 0,
// offset 1 gives 187 (2654435761 >> 13 is 324027, low byte 187) and offset 2 gives 119. The
// sequence repeats only after 2 MiB, so data moved by a smaller distance shows up as mismatches.
uint8_t patternByte(size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// Writes `total` bytes of the pattern, then ends the stream.
Task<void> writePattern(Stream& s, size_t total, bool& done) {
  // Whole chunks are sent, so `total` has to be a multiple of 256 KiB for the reader's count to
  // match; 64 MiB makes 256 chunks. The coroutine keeps references to the stream and to `done`,
  // and both must outlive it.
  Bytes chunk(256 * 1024);
  for (size_t off = 0; off < total; off += chunk.size()) {
    for (size_t j = 0; j < chunk.size(); j++) chunk[j] = patternByte(off + j);
    if (!co_await s.write(chunk)) break;
  }
  s.closeWrite();
  // Set after a failed write too: the flag says that the writer has ended, and the byte count on
  // the reading side says whether it sent everything.
  done = true;
}

// Two or more endpoints on loopback, driven by one io_context; a peer echoes every stream.
class QuicTest : public ::testing::Test {
 protected:
  // Lives behind a unique_ptr so that its address stays fixed while the callbacks of serveEcho()
  // hold a reference to it.
  struct Peer {
    PrivateKey key;
    EndpointPtr ep;
    std::vector<ConnectionPtr> accepted;
    std::vector<zv::Error> closedReasons;
    PeerId id() const { return PeerId::fromPublicKey(key.publicKey()); }
    udp::endpoint addr() const { return ep->localEndpoint(); }
  };

  std::unique_ptr<Peer> makePeer(uint8_t seed, Limits limits = {},
                                 const tls::CertificateAndKey* cert = nullptr,
                                 const char* ip = "127.0.0.1") {
    // All peers share ioc_, and port 0 lets the system pick a free port, so tests must ask addr()
    // for the real one. The IP address also fixes the address family of the socket and with it
    // what the peer can dial.
    auto p = std::make_unique<Peer>();
    p->key = keyFromSeed(seed);
    auto ep = Endpoint::create(ioc_.get_executor(), udp::endpoint(asio::ip::make_address(ip), 0),
                               p->key, limits, cert);
    EXPECT_TRUE(ep) << ep.error().text;
    p->ep = *ep;
    return p;
  }

  // Accepted connections echo every stream and record why they closed.
  void serveEcho(Peer& p) {
    // The callbacks keep a reference to `p`, so the peer has to exist for as long as the loop may
    // still run them.
    p.ep->setAcceptor([&p](ConnectionPtr c) {
      p.accepted.push_back(c);
      auto ex = c->executor();
      // The executor is copied into the handler and each echo coroutine is spawned on it, which
      // keeps the stream's work on the connection's own executor. The coroutine takes over the
      // stream pointer.
      c->start([ex](StreamPtr s) { asio::co_spawn(ex, test::echo(std::move(s)), asio::detached); },
               [&p](const zv::Error& why) { p.closedReasons.push_back(why); });
    });
  }

  // Runs `body` to completion. The bound only keeps a broken build from hanging the suite.
  void run(std::function<Task<void>()> body) {
    // Tells a finished body from a loop that ran into the time bound, since run_for() returns
    // normally in both cases.
    bool done = false;
    asio::co_spawn(
        ioc_,
        [&]() -> Task<void> {
          co_await body();
          done = true;
          // Endpoints still have socket reads and timers pending when the body ends, so the loop
          // would not run dry by itself; stopping it makes run_for() return at once.
          ioc_.stop();
        },
        [](std::exception_ptr e) {
          // Passes an exception from the body out of run_for() and into the test. With
          // asio::detached it would be dropped and the test would only report an unfinished body.
          if (e) std::rethrow_exception(e);
        });
    ioc_.run_for(120s);
    // A fatal assertion returns from this helper only; the calling test goes on after run().
    ASSERT_TRUE(done) << "test body did not finish";
  }

  // Dials `to` and starts the connection without serving the peer's streams; null, with the
  // failure recorded, when the dial fails.
  Task<ConnectionPtr> dialStarted(Peer& from, const Peer& to) {
    auto c = co_await from.ep->dial(to.addr(), to.id(), in(10s));
    if (!c) {
      // The ASSERT macros contain a plain return, which a coroutine may not use. Coroutines here
      // therefore record a failure with ADD_FAILURE or EXPECT and leave through an explicit
      // co_return.
      ADD_FAILURE() << "dial: " << c.error().text;
      co_return nullptr;
    }
    (*c)->start([](StreamPtr) {}, [](const zv::Error&) {});
    co_return *c;
  }

  // A stream on `c`; null, with the failure recorded, when none opens.
  static Task<StreamPtr> open(Connection& c) {
    auto s = co_await c.openStream(in(5s));
    if (!s) {
      ADD_FAILURE() << "open stream: " << s.error().text;
      co_return nullptr;
    }
    co_return *s;
  }

  // Suspends only the calling coroutine. A blocking sleep would hold the one thread that also has
  // to move the endpoints' packets and timers.
  Task<void> sleep(Clock::duration d) {
    asio::steady_timer t(ioc_, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Belongs to the fixture, so it outlives the peers, which are locals of the test body: endpoints
  // are dropped while their executor still exists.
  asio::io_context ioc_;
};

TEST_F(QuicTest, EchoesAStreamAndAuthenticatesBothSides) {
  auto server = makePeer(1);
  auto client = makePeer(2);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto c = co_await client->ep->dial(server->addr(), server->id(), in(10s));
    EXPECT_TRUE(c) << c.error().text;
    if (!c) co_return;
    EXPECT_EQ((*c)->remotePeer(), server->id());
    EXPECT_EQ((*c)->direction(), Direction::kOutbound);
    // The remote address carries no /p2p/ID suffix; the identity is reported separately through
    // remotePeer().
    EXPECT_EQ((*c)->remoteAddr().toString(),
              "/ip4/127.0.0.1/udp/" + std::to_string(server->addr().port()) + "/quic-v1");
    (*c)->start([](StreamPtr) {}, [](const zv::Error&) {});
    auto s = co_await (*c)->openStream(in(5s));
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await (*s)->write(asBytes("hello over quic")));
    (*s)->closeWrite();
    auto back = co_await readAll(**s, 1 << 20);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(asString(*back), "hello over quic");
    }

    // No sleep is needed before this check: the echo came from a stream handler that the acceptor
    // installed, so the acceptor must have run already.
    EXPECT_EQ(server->accepted.size(), 1u);
    if (!server->accepted.empty()) {
      EXPECT_EQ(server->accepted[0]->remotePeer(), client->id());
      EXPECT_EQ(server->accepted[0]->direction(), Direction::kInbound);
      auto key = server->accepted[0]->remotePublicKey();
      EXPECT_TRUE(key && *key == client->key.publicKey());
    }
  });
}

TEST_F(QuicTest, WorksOverIpv6AndRefusesToDialAcrossFamilies) {
  auto server = makePeer(1, {}, nullptr, "::1");
  auto client = makePeer(2, {}, nullptr, "::1");
  auto v4 = makePeer(3);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto c = co_await client->ep->dial(server->addr(), server->id(), in(10s));
    EXPECT_TRUE(c) << c.error().text;
    if (c) {
      EXPECT_EQ((*c)->remoteAddr().toString(),
                "/ip6/::1/udp/" + std::to_string(server->addr().port()) + "/quic-v1");
    }
    // The IPv4 socket has a full second here, yet the expected error is kInvalid and not kTimeout:
    // a family mismatch is an argument error, not a peer that fails to answer.
    auto wrong = co_await v4->ep->dial(server->addr(), server->id(), in(1s));
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_EQ(wrong.error().kind, zv::Errc::kInvalid);
    }
  });
}

TEST_F(QuicTest, DialsFromTheListeningSocket) {
  auto a = makePeer(1);
  auto b = makePeer(2);
  serveEcho(*a);
  serveEcho(*b);
  run([&]() -> Task<void> {
    auto c = co_await a->ep->dial(b->addr(), b->id(), in(10s));
    EXPECT_TRUE(c) << c.error().text;
    // dial() can complete on a's side before b has handed its connection to the acceptor, and no
    // stream data is exchanged here that would prove it ran.
    co_await sleep(50ms);  // let b's acceptor run
    EXPECT_EQ(b->accepted.size(), 1u);
    if (!b->accepted.empty()) {
      // b sees the connection come from a's listening port, which it could dial back.
      EXPECT_EQ(b->accepted[0]->remoteAddr(), toMultiaddr(a->addr()));
    }
  });
}

TEST_F(QuicTest, CarriesManyConcurrentStreamsOnOneConnection) {
  auto server = makePeer(1);
  auto client = makePeer(2);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto c = co_await dialStarted(*client, *server);
    if (!c) co_return;
    // Below the default limit of 1024 incoming streams, so no open has to wait for another stream
    // to end.
    constexpr int kStreams = 200;
    int ok = 0, finished = 0;
    for (int i = 0; i < kStreams; i++) {
      asio::co_spawn(
          ioc_,
          [&, i]() -> Task<void> {
            // Sizes run from 4096 to 4096 + 199 * 37 = 11459 bytes and the contents start at a
            // value derived from `i`, so data delivered to the wrong stream fails the comparison.
            Bytes payload(4096 + i * 37);
            for (size_t j = 0; j < payload.size(); j++)
              payload[j] = static_cast<uint8_t>(i * 31 + j);
            auto s = co_await c->openStream(in(30s));
            if (s && co_await (*s)->write(payload)) {
              (*s)->closeWrite();
              auto back = co_await readAll(**s, 1 << 20);
              if (back && *back == payload) ok++;
            }
            // Counted on success and on failure alike; otherwise one failed stream would leave the
            // loop below waiting until the time bound of run().
            finished++;
          },
          asio::detached);
    }
    while (finished < kStreams) co_await sleep(5ms);
    EXPECT_EQ(ok, kStreams);
  });
}

TEST_F(QuicTest, CarriesA64MiBStreamIntact) {
  auto server = makePeer(1);
  auto client = makePeer(2);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto c = co_await dialStarted(*client, *server);
    if (!c) co_return;
    auto s = co_await open(*c);
    if (!s) co_return;
    // Far more than the 4 MiB send buffer and the 16 MiB a stream window may grow to, so the
    // transfer completes only if flow-control credit keeps being renewed in both directions.
    constexpr size_t kTotal = 64u << 20;
    bool writerDone = false;
    // Writing has to run alongside the reading below. If this coroutine wrote everything first,
    // the unread echo would fill the windows and buffers, the echo would stop reading, and both
    // sides would wait forever.
    asio::co_spawn(ioc_, writePattern(*s, kTotal, writerDone), asio::detached);
    size_t got = 0, mismatches = 0;
    Bytes buf(64 * 1024);
    for (;;) {
      auto n = co_await s->readSome(buf);
      EXPECT_TRUE(n) << n.error().text;
      if (!n || *n == 0) break;
      // `got` is the stream offset of buf[0], so the check holds however the data is split into
      // reads. Mismatches are counted because an EXPECT per byte would mean 67 million assertions
      // and, on failure, a flood of messages.
      for (size_t j = 0; j < *n; j++) mismatches += buf[j] != patternByte(got + j);
      got += *n;
    }
    EXPECT_TRUE(writerDone);
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(mismatches, 0u);
  });
}

TEST_F(QuicTest, RejectsAServerThatIsNotTheOneDialed) {
  auto server = makePeer(1);
  auto client = makePeer(2);
  serveEcho(*server);
  // A valid id that no endpoint in this test owns; the server itself presents a correct
  // certificate for key 1.
  PeerId other = PeerId::fromPublicKey(keyFromSeed(3).publicKey());
  run([&]() -> Task<void> {
    auto c = co_await client->ep->dial(server->addr(), other, in(10s));
    EXPECT_FALSE(c);
    if (c) co_return;
    EXPECT_EQ(c.error().kind, zv::Errc::kDenied);
    EXPECT_NE(c.error().text.find("peer id mismatch: expected " + other.toBase58() + ", got " +
                                  server->id().toBase58()),
              std::string::npos)
        << c.error().text;
    // Gives the server time to process the client's refusal, so an acceptor call that came late
    // would still be caught by the check below.
    co_await sleep(50ms);
    EXPECT_TRUE(server->accepted.empty());
    EXPECT_EQ(client->ep->connectionCount(), 0u);
  });
}

TEST_F(QuicTest, RefusesPeersWithForgedCertificates) {
  // The certificate names host key 3 but its key was signed by host key 4.
  PrivateKey named = keyFromSeed(3), signer = keyFromSeed(4);
  auto forged = tls::makeCertificate(named.publicKey().marshal(),
                                     [&](std::span<const uint8_t> m) { return signer.sign(m); });
  ASSERT_TRUE(forged);

  // A client with the forged certificate: the server refuses it and the dial fails.
  {
    auto server = makePeer(1);
    // The client's host key is the one named in the certificate, so the signature made by key 4 is
    // the only thing wrong.
    auto client = makePeer(3, {}, &*forged);
    serveEcho(*server);
    run([&]() -> Task<void> {
      auto c = co_await client->ep->dial(server->addr(), server->id(), in(10s));
      EXPECT_FALSE(c);
      if (!c) {
        // The refusal happens on the server, so the client knows it only as a close sent by its
        // peer; in the second case the client does the checking and can name the cause.
        EXPECT_NE(c.error().text.find("closed by peer"), std::string::npos) << c.error().text;
      }
      co_await sleep(50ms);
      EXPECT_TRUE(server->accepted.empty());
      EXPECT_EQ(server->ep->connectionCount(), 0u);
    });
  }
  // The first run() stopped the loop, and a stopped io_context returns from run_for() immediately
  // until it is restarted, so the second body would never start.
  ioc_.restart();
  // A server with the forged certificate: the client refuses it even without an expected id.
  {
    auto server = makePeer(3, {}, &*forged);
    auto client = makePeer(2);
    serveEcho(*server);
    run([&]() -> Task<void> {
      auto c = co_await client->ep->dial(server->addr(), PeerId{}, in(10s));
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_EQ(c.error().kind, zv::Errc::kDenied);
        EXPECT_NE(c.error().text.find("peer host key signature over certificate key"),
                  std::string::npos)
            << c.error().text;
      }
    });
  }
}

TEST_F(QuicTest, OpeningWaitsForThePeersStreamLimit) {
  auto server = makePeer(1, Limits{.maxIncomingStreams = 2});
  auto client = makePeer(2);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto c = co_await dialStarted(*client, *server);
    if (!c) co_return;
    auto s1 = co_await c->openStream(in(5s));
    auto s2 = co_await c->openStream(in(5s));
    EXPECT_TRUE(s1 && s2);
    if (!s1 || !s2) co_return;
    // Both allowed streams are open though nothing was written on them: a stream counts against
    // the limit from its opening.
    auto s3 = co_await c->openStream(in(200ms));
    EXPECT_FALSE(s3);
    if (!s3) {
      EXPECT_EQ(s3.error().kind, zv::Errc::kTimeout);
    }
    // Once one stream has ended both ways, the server grants another.
    EXPECT_TRUE(co_await (*s1)->write(asBytes("x")));
    (*s1)->closeWrite();
    auto back = co_await readAll(**s1, 16);
    EXPECT_TRUE(back);
    // s2 is still open, so s4 brings the number back to two; it can open only because the place of
    // s1 was given back.
    auto s4 = co_await c->openStream(in(5s));
    EXPECT_TRUE(s4) << s4.error().text;
  });
}

TEST_F(QuicTest, AResetStreamFailsItsReaderAndLeavesTheConnectionWorking) {
  auto server = makePeer(1);
  auto client = makePeer(2);
  // The server resets every stream after its first read.
  server->ep->setAcceptor([&](ConnectionPtr c) {
    server->accepted.push_back(c);
    auto ex = c->executor();
    c->start(
        [ex](StreamPtr s) {
          asio::co_spawn(
              ex,
              [s]() -> Task<void> {
                // Waits for the client's data so that the reset answers a stream the client is
                // already using.
                uint8_t buf[16];
                (void)co_await s->readSome(buf);
                s->reset();
              },
              asio::detached);
        },
        [](const zv::Error&) {});
  });
  run([&]() -> Task<void> {
    auto c = co_await dialStarted(*client, *server);
    if (!c) co_return;
    // The second round opens a new stream after the first was reset, which shows that the reset
    // stayed confined to its stream.
    for (int round = 0; round < 2; round++) {
      auto s = co_await open(*c);
      if (!s) co_return;
      EXPECT_TRUE(co_await s->write(asBytes("ping")));
      uint8_t buf[16];
      auto n = co_await s->readSome(buf);
      // A reset has to surface as an error; a read of zero bytes would look like a normal end of
      // stream.
      EXPECT_FALSE(n);
      if (!n) {
        EXPECT_EQ(n.error().text, "stream reset");
      }
    }
    EXPECT_FALSE(c->isClosed());
  });
}

TEST_F(QuicTest, DataWrittenBeforeCloseArrivesWhileThePeerIsStillSending) {
  // The server answers and closes without reading all the client sent: closing its reading
  // side must not cut off what it wrote.
  auto server = makePeer(1);
  auto client = makePeer(2);
  Bytes answer(100000);
  for (size_t i = 0; i < answer.size(); i++) answer[i] = patternByte(i);
  server->ep->setAcceptor([&](ConnectionPtr c) {
    server->accepted.push_back(c);
    auto ex = c->executor();
    c->start(
        [ex, &answer](StreamPtr s) {
          asio::co_spawn(
              ex,
              [s, &answer]() -> Task<void> {
                uint8_t buf[4];
                (void)co_await s->readSome(buf);
                // At most 4 of the client's 50000 bytes have been read when this closes the
                // stream, so the answer is still on its way while incoming data remains unread.
                if (co_await s->write(answer)) s->close();
              },
              asio::detached);
        },
        [](const zv::Error&) {});
  });
  run([&]() -> Task<void> {
    auto c = co_await dialStarted(*client, *server);
    if (!c) co_return;
    auto s = co_await open(*c);
    if (!s) co_return;
    EXPECT_TRUE(co_await s->write(Bytes(50000, 7)));
    auto got = co_await readAll(*s, 1 << 20);
    EXPECT_TRUE(got) << got.error().text;
    if (got) {
      EXPECT_EQ(*got, answer);
    }
  });
}

TEST_F(QuicTest, AReadDeadlineTimesOutAndTheStreamStaysUsable) {
  auto server = makePeer(1);
  auto client = makePeer(2);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto c = co_await dialStarted(*client, *server);
    if (!c) co_return;
    auto s = co_await open(*c);
    if (!s) co_return;
    // Nothing has been written yet, so the echo has nothing to return and only the deadline can
    // end the read.
    s->setReadDeadline(in(100ms));
    uint8_t buf[16];
    auto n = co_await s->readSome(buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error().kind, zv::Errc::kTimeout);
    }
    // Lifts the expired deadline, so that the next read waits for the echo instead of being
    // measured against a time already past.
    s->setReadDeadline(kNoDeadline);
    EXPECT_TRUE(co_await s->write(asBytes("late")));
    auto m = co_await s->readSome(buf);
    EXPECT_TRUE(m && *m == 4);
  });
}

TEST_F(QuicTest, AnIdleConnectionTimesOut) {
  // Keep-alives are off on both sides, since packets from either one would keep the connection
  // from going idle.
  Limits quick{.idleTimeout = 300ms, .keepAlive = 0ms};
  auto server = makePeer(1, quick);
  auto client = makePeer(2, quick);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto c = co_await client->ep->dial(server->addr(), server->id(), in(10s));
    EXPECT_TRUE(c);
    if (!c) co_return;
    // The closed callback writes here through a reference, so this frame has to stay alive until
    // it fires; the polling loop below sees to that.
    std::optional<zv::Error> why;
    (*c)->start([](StreamPtr) {}, [&](const zv::Error& e) { why = e; });
    while (!why) co_await sleep(20ms);
    EXPECT_EQ(why->kind, zv::Errc::kTimeout);
    EXPECT_TRUE((*c)->isClosed());
    while (server->closedReasons.empty()) co_await sleep(20ms);
    // The two sides time out independently, so the count is read only after the server's own
    // closed callback has run.
    EXPECT_EQ(server->ep->connectionCount(), 0u);
  });
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionOpen) {
  // At 100 ms, about three keep-alives fit into each idle period of 300 ms, and the one-second
  // sleep below spans more than three such periods.
  Limits kept{.idleTimeout = 300ms, .keepAlive = 100ms};
  auto server = makePeer(1, kept);
  auto client = makePeer(2, kept);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto c = co_await dialStarted(*client, *server);
    if (!c) co_return;
    co_await sleep(1s);
    EXPECT_FALSE(c->isClosed());
  });
}

TEST_F(QuicTest, RefusesHandshakesOverTheConnectionLimit) {
  auto server = makePeer(1, Limits{.maxConnections = 1});
  auto first = makePeer(2);
  auto second = makePeer(3);
  serveEcho(*server);
  run([&]() -> Task<void> {
    auto a = co_await first->ep->dial(server->addr(), server->id(), in(10s));
    EXPECT_TRUE(a);
    // The refused dialer isn't told why: it just runs into its own deadline, which is kept at 500
    // ms because the test has to wait for it in full.
    auto b = co_await second->ep->dial(server->addr(), server->id(), in(500ms));
    EXPECT_FALSE(b);
    if (!b) {
      EXPECT_EQ(b.error().kind, zv::Errc::kTimeout);
    }
    // `a` is still held, so the one connection counted is the first; the refused handshake must
    // not take a place.
    EXPECT_EQ(server->ep->connectionCount(), 1u);
  });
}

// Endpoints and connections hold each other until a close runs on the endpoint's strand.
// Dropped after their event loop stopped, they must still be freed when the loop goes: the
// ports come free and the callbacks, with what they hold, are let go.
TEST(QuicTeardown, EndpointsDroppedAfterTheirLoopStoppedAreFreed) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Declared outside the inner scope so that they can be examined after the loop and everything it
  // owned are gone. Being weak, they don't keep the values alive themselves.
  std::weak_ptr<int> heldByAcceptor, heldByClosedCallback;
  std::vector<uint16_t> ports;
  {
    asio::io_context ioc;
    auto server = Endpoint::create(ioc.get_executor(), udp::endpoint(loopback, 0), keyFromSeed(1));
    auto client = Endpoint::create(ioc.get_executor(), udp::endpoint(loopback, 0), keyFromSeed(2));
    ASSERT_TRUE(server && client);
    // The numbers are saved now because the endpoints can't be asked for them once they have been
    // dropped.
    ports = {(*server)->localEndpoint().port(), (*client)->localEndpoint().port()};
    auto token = std::make_shared<int>(1);
    heldByAcceptor = token;
    std::vector<ConnectionPtr> accepted;
    (*server)->setAcceptor([token, &accepted](ConnectionPtr c) {
      c->start([](StreamPtr) {}, [token](const zv::Error&) {});
      accepted.push_back(std::move(c));
    });
    ConnectionPtr conn;
    StreamPtr stream;
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto serverId = PeerId::fromPublicKey(keyFromSeed(1).publicKey());
          auto c = co_await (*client)->dial((*server)->localEndpoint(), serverId, in(10s));
          EXPECT_TRUE(c) << c.error().text;
          if (c) {
            // This local pointer ends with the block, leaving the closed callback as the only
            // owner, so the weak pointer expires only when that callback is destroyed.
            auto onClosed = std::make_shared<int>(2);
            heldByClosedCallback = onClosed;
            (*c)->start([](StreamPtr) {}, [onClosed](const zv::Error&) {});
            auto s = co_await (*c)->openStream(in(5s));
            EXPECT_TRUE(s);
            if (s) stream = *s;
            // Handing the connection and stream to the outer scope keeps them alive past the end
            // of the coroutine, so that they are dropped after the loop has stopped.
            conn = *c;
          }
          done = true;
          ioc.stop();
        },
        asio::detached);
    ioc.run_for(60s);
    ASSERT_TRUE(done);
    // Gives up the test's own reference; from here only the acceptor and the server's closed
    // callbacks hold the value.
    token.reset();
    // The loop has stopped: the closes these queue never run there.
    stream.reset();
    conn.reset();
    accepted.clear();
    server->reset();
    client->reset();
  }
  // Checked after the inner scope, because destroying the io_context is what discards the queued
  // closes and the references they carry.
  EXPECT_TRUE(heldByAcceptor.expired());
  EXPECT_TRUE(heldByClosedCallback.expired());
  asio::io_context ioc;
  for (uint16_t port : ports) {
    udp::socket s(ioc);
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    // Binding the exact address and port fails while another socket still holds it, which makes a
    // leaked endpoint visible.
    s.bind(udp::endpoint(loopback, port), ec);
    EXPECT_FALSE(ec) << "port " << port << " still bound: " << ec.message();
  }
}

TEST(QuicAddr, ConvertsBetweenEndpointsAndMultiaddrs) {
  auto ep = udp::endpoint(boost::asio::ip::make_address("::1"), 4101);
  EXPECT_EQ(toMultiaddr(ep).toString(), "/ip6/::1/udp/4101/quic-v1");
  // The peer id at the end is accepted but has no place in a UDP endpoint; only the address and
  // port come back.
  auto back = toEndpoint(*Multiaddr::parse(
      "/ip4/10.0.0.1/udp/4101/quic-v1/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address().to_string(), "10.0.0.1");
  EXPECT_EQ(back->port(), 4101);
  // Each text parses as a multiaddr and misses the required form in one respect: TCP transport, no
  // QUIC part, /quic instead of /quic-v1, and a DNS name where an IP address is needed. Both
  // functions have to refuse all four.
  for (auto text : {"/ip4/10.0.0.1/tcp/4101", "/ip4/10.0.0.1/udp/4101",
                    "/ip4/10.0.0.1/udp/4101/quic", "/dns4/example.com/udp/4101/quic-v1"}) {
    EXPECT_FALSE(isQuicAddr(*Multiaddr::parse(text))) << text;
    EXPECT_FALSE(toEndpoint(*Multiaddr::parse(text))) << text;
  }
}

}  // namespace
}  // namespace libp2p::quic
