/*
 * Exercises the WebSocket transport end to end over loopback sockets, and the self-signed
 * certificate it serves for TLS. Each transport test makes an io_context, a listener on a free
 * port and usually a scenario coroutine that plays both client and server on one thread. run()
 * drives such a coroutine and stops the context when it finishes, since the listener's own work
 * would never let the loop go idle. Streams that a scenario opens are kept in the test body,
 * because helper coroutines spawned beside it hold plain pointers to them.
 */
#include "libp2p/websocket/ws_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

namespace libp2p::websocket {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end on the io_context, then stops it (a listener's accept loop
// would keep it busy for ever).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  // Optional, so that T needs no default constructor; the completion handler fills it before it
  // stops the loop.
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    // An exception from the coroutine leaves through io.run() and so reaches the test that called
    // run().
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
    io.stop();
  });
  io.run();
  // stop() leaves the context stopped, and a later run would return at once; restarting lets a
  // test call run() again or go on with run_for().
  io.restart();
  return std::move(*out);
}

// The error kind of a failed operation, or kFailed when it unexpectedly worked.
template <class T>
asio::awaitable<zv::Error> failure(asio::awaitable<zv::Result<T>> aw) {
  // An awaitable does nothing until it is awaited, so the operation under test starts here and not
  // where the caller built it.
  auto r = co_await std::move(aw);
  if (r) co_return zv::makeError(zv::Errc::kFailed, "unexpected success");
  co_return r.error();
}

// Byte i is i * 31 + seed modulo 256: seed 1 gives 1, 32, 63 and, at i = 9, 280 - 256 = 24.
// Different seeds keep the messages of one test apart.
std::vector<std::byte> pattern(std::size_t n, int seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(i * 31 + seed));
  return v;
}

// Loops because readSome() may return fewer bytes than asked for. The subspan shrinks with each
// read, so bytes after the first n stay in the stream; an error drops what was collected.
asio::awaitable<zv::Result<std::vector<std::byte>>> readExactly(WsStream& s, std::size_t n) {
  std::vector<std::byte> got(n);
  std::size_t have = 0;
  while (have < n) {
    auto r = co_await s.readSome(std::span(got).subspan(have));
    if (!r) co_return r.error();
    have += *r;
  }
  co_return got;
}

// Made once, on first use, so that the certificate the listener presents and the root the dialer
// trusts are the same; each call of makeSelfSignedLocalhost() would bring a new key.
const TlsIdentity& identity() {
  static const TlsIdentity id = *makeSelfSignedLocalhost();
  return id;
}

TEST(SelfSignedCertificate, IsAnEcdsaP256CertificateForLocalhost) {
  auto id = makeSelfSignedLocalhost();
  ASSERT_TRUE(id) << id.error().text;
  // The BIO reads certPem in place without a copy, so id has to outlive it.
  BIO* b = BIO_new_mem_buf(id->certPem.data(), static_cast<int>(id->certPem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(cert, nullptr);
  // X509_check_host() gives 1 for a match, 0 for a mismatch and a negative number for an error,
  // hence the exact comparisons.
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "example.com", 0, 0, nullptr), 0);
  // A borrowed pointer: it goes with cert and must not be freed by itself.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[32] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), nullptr), 1);  // still valid
  X509_free(cert);
  EXPECT_NE(makeSelfSignedLocalhost()->keyPem, id->keyPem);  // fresh key each time
}

// One way to set up both ends. trustOurCert hands the listener's certificate to the dialer as its
// only root; with wantOk false the dial has to fail in the TLS handshake.
struct DialCase {
  const char* name;
  bool tls;
  bool verify;
  bool trustOurCert;
  const char* serverName;
  bool wantOk;
};

class WsRoundTrip : public ::testing::TestWithParam<DialCase> {};

// The scenario returns "ok" or the text of the first step that failed, so one string tells the
// modes that must work from those that must be refused.
TEST_P(WsRoundTrip, CarriesBytesBothWaysOrRefusesAnUntrustedServer) {
  const auto& c = GetParam();
  asio::io_context io;
  ListenOptions lo;
  if (c.tls) lo.tls = identity();
  auto listener = WsListener::listen(io.get_executor(), {"127.0.0.1", 0}, lo);
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_EQ((*listener)->secure(), c.tls);

  std::unique_ptr<WsStream> client, server;  // outlive every coroutine that uses them
  auto scenario = [&]() -> asio::awaitable<std::string> {
    DialOptions o;
    o.tls = c.tls;
    o.verifyCertificate = c.verify;
    o.serverName = c.serverName;
    if (c.trustOurCert) o.trustedRootPem = identity().certPem;
    // dial() can finish before accept() is called because the listener upgrades connections by
    // itself and holds them in its backlog.
    auto dialed = co_await dial((*listener)->endpoint(), o);
    if (!dialed) co_return dialed.error().text;
    client = std::move(*dialed);
    auto accepted = co_await (*listener)->accept();
    if (!accepted) co_return "accept: " + accepted.error().text;
    server = std::move(*accepted);
    // Equal ports show that the accepted stream is the other end of the dialed one.
    EXPECT_EQ(server->remoteEndpoint().port, client->localEndpoint().port);

    // Two messages read as one byte stream; a large one crosses many reads.
    auto a = pattern(1000, 1), b = pattern(300000, 2);
    EXPECT_TRUE(co_await client->write(a));
    EXPECT_TRUE(co_await client->write(b));
    // Asks for 1000 + 300000 = 301000 bytes in one go, across the boundary between the two
    // messages.
    auto got = co_await readExactly(*server, a.size() + b.size());
    if (!got) co_return "server read: " + got.error().text;
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got->begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), got->begin() + static_cast<long>(a.size())));

    auto reply = pattern(5000, 3);
    EXPECT_TRUE(co_await server->write(reply));
    auto back = co_await readExactly(*client, reply.size());
    if (!back) co_return "client read: " + back.error().text;
    EXPECT_EQ(*back, reply);

    // A closing handshake reads as the end of the stream on the other side.
    auto closing = [](WsStream* c) -> asio::awaitable<void> { co_await c->close(); };
    // Spawned, not awaited: close() waits for the peer's close frame, and the server end is only
    // read further down in this same coroutine.
    asio::co_spawn(co_await asio::this_coro::executor, closing(client.get()), asio::detached);
    std::byte buf[16];
    auto end = co_await server->readSome(buf);
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error().kind, zv::Errc::kClosed) << end.error().text;
    }
    co_await server->close();
    co_return "ok";
  };
  std::string outcome = run(io, scenario());
  if (c.wantOk)
    EXPECT_EQ(outcome, "ok");
  else
    EXPECT_NE(outcome.find("tls handshake"), std::string::npos) << outcome;
}

// The two refusals fail for different reasons: one has no root that vouches for the certificate,
// the other trusts it but asks for a name it does not carry.
INSTANTIATE_TEST_SUITE_P(Modes, WsRoundTrip,
                         ::testing::Values(DialCase{"PlainWs", false, false, false, "", true},
                                           DialCase{"TlsWithoutVerification", true, false, false,
                                                    "", true},
                                           DialCase{"TlsTrustingTheListenerCertificate", true, true,
                                                    true, "localhost", true},
                                           DialCase{"TlsWithSystemRootsRefusesASelfSignedServer",
                                                    true, true, false, "localhost", false},
                                           DialCase{"TlsRefusesACertificateForAnotherName", true,
                                                    true, true, "example.com", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WsStream, RejectsAMessageLongerThanTheLimit) {
  asio::io_context io;
  auto listener = WsListener::listen(io.get_executor(), {"127.0.0.1", 0}, {});
  ASSERT_TRUE(listener);
  std::unique_ptr<WsStream> client, server;
  // One byte over the limit, 4194305 in all, and declared outside the scenario because the spawned
  // write only holds a span of it.
  const auto big = pattern(kMaxMessage + 1, 4);
  auto scenario = [&]() -> asio::awaitable<zv::Errc> {
    DialOptions plain;
    auto dialed = co_await dial((*listener)->endpoint(), plain);
    auto accepted = co_await (*listener)->accept();
    if (!dialed || !accepted) co_return zv::Errc::kFailed;
    client = std::move(*dialed);
    server = std::move(*accepted);
    auto sending = [](WsStream* c, std::span<const std::byte> data) -> asio::awaitable<void> {
      (void)co_await c->write(data);
    };
    // The write runs beside the reading loop, since it may not finish until the server reads. Its
    // result is ignored: the server is expected to give up on the message.
    asio::co_spawn(co_await asio::this_coro::executor, sending(client.get(), big), asio::detached);
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto r = co_await server->readSome(buf);
      if (!r) {
        // Ends the write if it is still pending.
        client->abort();
        co_return r.error().kind;
      }
    }
  };
  EXPECT_EQ(run(io, scenario()), zv::Errc::kTooLarge);
}

TEST(WsListener, AcceptEndsWithClosedAfterClose) {
  asio::io_context io;
  auto listener = WsListener::listen(io.get_executor(), {"127.0.0.1", 0}, {});
  ASSERT_TRUE(listener);
  (*listener)->close();
  EXPECT_EQ(run(io, failure((*listener)->accept())).kind, zv::Errc::kClosed);
}

// One address that connects and never says a word holds only its share of the handshake
// slots: the rest of its connections are closed at once, and a dialer from another address
// still gets in although the address sent more connections than there are slots.
TEST(WsListener, OneAddressHoldsOnlyItsShareOfTheHandshakeSlots) {
  asio::io_context io;
  ListenOptions lo;
  lo.handshakeTimeout = std::chrono::seconds(60);  // nothing here ends by time-out
  auto listener = WsListener::listen(io.get_executor(), {"127.0.0.1", 0}, lo);
  ASSERT_TRUE(listener);
  // 64 slots by default plus 36 makes 100 connections.
  const int kFlood = static_cast<int>(lo.maxPendingHandshakes) + 36;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons((*listener)->endpoint().port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    // The loop has not run yet, so the kernel completes these connects and the listener meets the
    // whole queue once the scenario runs.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    flood.push_back(fd);
  }
  auto scenario = [&]() -> asio::awaitable<bool> {
    DialOptions plain;
    // This connection queues behind the flood, so once it is accepted the listener has already
    // dealt with the others, and the poll below needs no waiting time.
    auto dialed = co_await dial((*listener)->endpoint(), plain);
    auto accepted = co_await (*listener)->accept();
    // One co_return only: g++ 12 destroys the frame's locals twice after an early one here.
    co_return static_cast<bool>(dialed) && static_cast<bool>(accepted);
  };
  EXPECT_TRUE(run(io, scenario()));
  std::vector<pollfd> p;
  for (int fd : flood) p.push_back({fd, POLLIN | POLLRDHUP, 0});
  ::poll(p.data(), p.size(), 0);
  int closed = 0;
  for (const auto& q : p) closed += (q.revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
  // With the defaults, 100 - 8 = 92 connections must have been closed.
  EXPECT_EQ(closed, kFlood - static_cast<int>(lo.maxPendingPerAddress));
  // The held handshakes end as their connections go, before the loop does.
  for (int fd : flood) ::close(fd);
  (*listener)->close();
  io.run_for(std::chrono::milliseconds(500));
}

TEST(WsDial, FailsWithAClearErrorWhenNothingListens) {
  asio::io_context io;
  uint16_t port;
  {
    auto l = WsListener::listen(io.get_executor(), {"127.0.0.1", 0}, {});
    port = (*l)->endpoint().port;
  }
  // Lets the handlers left by the destroyed listener finish, so that its port is free before the
  // dial.
  io.run();
  io.restart();
  DialOptions o;
  const Endpoint gone{"127.0.0.1", port}, bad{"not-an-ip", 1};
  auto refused = run(io, failure(dial(gone, o)));
  EXPECT_NE(refused.text.find("websocket dial: connect"), std::string::npos) << refused.text;
  EXPECT_EQ(run(io, failure(dial(bad, o))).kind, zv::Errc::kInvalid);
}

}  // namespace
}  // namespace libp2p::websocket
