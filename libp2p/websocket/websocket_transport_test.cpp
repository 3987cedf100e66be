/*
 * Checks address parsing on its own, then runs real hosts over loopback whose only transport is
 * WebSocket. Most of the host tests listen on port 0, read the assigned address back and let a
 * client echo data through it, with and without TLS. The others cover certificate checks, closing
 * under load and a peer identity that does not match.
 */
#include "libp2p/websocket/websocket_transport.h"

#include <gtest/gtest.h>

#include <future>

#include "libp2p/host/host.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;

// Each row gives an address, whether it must parse, and the TLS flag and server name expected. The
// rejected rows lack the ws part, use udp, or carry extra components after a complete address.
TEST(WsAddr, ParsesTheWebSocketForms) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* sni;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/80/ws", true, false, ""},
      {"/ip4/127.0.0.1/tcp/443/wss", true, true, ""},
      {"/ip4/127.0.0.1/tcp/443/tls/ws", true, true, ""},
      {"/ip4/127.0.0.1/tcp/443/tls/sni/relay.example/ws", true, true, "relay.example"},
      {"/dns4/relay.example/tcp/443/tls/ws", true, true, "relay.example"},
      {"/ip6/::1/tcp/80/ws/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB", true, false,
       ""},
      {"/ip4/127.0.0.1/tcp/80", false, false, ""},
      {"/ip4/127.0.0.1/tcp/443/tls", false, false, ""},
      {"/ip4/127.0.0.1/udp/80/ws", false, false, ""},
      {"/ip4/127.0.0.1/tcp/80/ws/tcp/1", false, false, ""},
      {"/ip4/1.2.3.4/tcp/80/ws/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB/"
       "p2p-circuit",
       false, false, ""},
  };
  for (const auto& c : cases) {
    auto w = parseWsAddr(*Multiaddr::parse(c.text));
    EXPECT_EQ(w.ok(), c.ok) << c.text;
    // A rejected address has no fields to compare.
    if (!w || !c.ok) continue;
    EXPECT_EQ(w->tls, c.tls) << c.text;
    EXPECT_EQ(w->sni, c.sni) << c.text;
    EXPECT_TRUE(w->host.hasProtocol(multiaddr::kTcp)) << c.text;
  }
}

class WsHosts : public ::testing::Test {
 public:
  // A host with only the WebSocket transport, answering the echo protocol.
  HostPtr makeHost(WebSocketTransportOptions o) {
    // TCP is switched off, so a connection that succeeds must have used the WebSocket transport
    // added next.
    auto h = net_.make({.tcp = false});
    h->addTransport(makeWebSocketTransport(h->transportContext(), std::move(o)));
    h->setStreamHandler(std::string(test::kEchoProtocol), test::echo);
    return h;
  }

  // Dials `addr` and echoes a block of bytes; the text of the outcome.
  Task<std::string> echoOver(HostPtr from, PeerId to, Multiaddr addr) {
    std::vector<Multiaddr> addrs{addr};
    auto c = co_await from->connect(to, addrs, Clock::now() + 10s);
    // The error text is returned in place of "ok", so a failed comparison in a test shows the
    // reason.
    if (!c) co_return c.error().text;
    test::EchoOptions o{.timeout = 10s};
    co_return co_await test::echoOutcome(from, to, test::pattern(200000, 7), o);
  }

  test::LoopbackHosts net_;
};

TEST_F(WsHosts, EchoOverPlainWs) {
  auto server = makeHost({});
  ASSERT_TRUE(server->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws")}));
  auto client = makeHost({});
  // The bound address, with the port that replaced the 0 asked for.
  auto addr = server->listenAddrs().at(0);
  EXPECT_TRUE(addr.hasProtocol(multiaddr::kWs));
  EXPECT_EQ(net_.run(echoOver(client, server->id(), addr)), "ok");
  auto conns = client->connectionsToPeer(server->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0]->limited());
  EXPECT_EQ(conns[0]->state().transport, "websocket");
}

// The server is given no certificate and makes its own. The client has no root for it, so
// verification is off and the libp2p handshake alone identifies the peer.
TEST_F(WsHosts, EchoOverTlsWithoutVerifyingTheSelfSignedCertificate) {
  auto server = makeHost({});
  ASSERT_TRUE(server->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/tls/ws")}));
  auto client = makeHost({.verifyCertificates = false});
  auto addr = server->listenAddrs().at(0);
  EXPECT_TRUE(addr.hasProtocol(multiaddr::kTls));
  EXPECT_EQ(net_.run(echoOver(client, server->id(), addr)), "ok");
}

TEST_F(WsHosts, VerifiesTheServerCertificateAgainstTheSniName) {
  auto id = websocket::makeSelfSignedLocalhost();
  ASSERT_TRUE(id);
  auto server = makeHost({.certificate = *id});
  ASSERT_TRUE(server->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/wss")}));
  // Only the port is kept, because the two clients below dial the same listener under different
  // address forms.
  auto port = *server->listenAddrs().at(0).valueFor(multiaddr::kTcp);
  // The self-signed certificate acts as its own root, and the SNI name localhost matches its
  // alternative name even though the dial goes to 127.0.0.1.
  auto trusting = makeHost({.trustedRootPem = id->certPem});
  auto named = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port + "/tls/sni/localhost/ws");
  EXPECT_EQ(net_.run(echoOver(trusting, server->id(), named)), "ok");

  // Verification on and no name to check against (an IP address): refused.
  auto strict = makeHost({.trustedRootPem = id->certPem});
  auto bare = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port + "/tls/ws");
  // With no SNI the IP text is what gets checked, and the certificate lists only DNS:localhost.
  // Looking for "tls handshake" shows that the refusal came from TLS and not from a later step.
  EXPECT_NE(net_.run(echoOver(strict, server->id(), bare)).find("tls handshake"),
            std::string::npos);
}

// Writes until the stream fails.
Task<void> flood(StreamPtr s) {
  const Bytes chunk = test::pattern(16 * 1024, 3);
  while (co_await s->write(chunk)) {
  }
}

// Reads until the stream fails; `started` is set once `enough` bytes came.
Task<void> drain(StreamPtr s, std::size_t enough, std::shared_ptr<std::promise<void>> started) {
  Bytes buf(64 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
    // A promise may be set only once. With enough at 65536, a total of 60000 plus a read of 10000
    // reaches 70000 and sets it; after that the first test is false and total stays put.
    if (total < enough && (total += *n) >= enough) started->set_value();
  }
}

// Closing while the peer still sends: reads keep completing, so one has often finished and
// waits to resume on the WebSocket when the close comes. Many rounds, each a new connection.
TEST_F(WsHosts, ClosingWhileThePeerSendsLeavesTheStreamToTheLastRead) {
  const std::string kFlood = "/test/flood/1.0.0";
  // Plain and TLS streams are both tried, since they close through different layers.
  for (const char* at : {"/ip4/127.0.0.1/tcp/0/ws", "/ip4/127.0.0.1/tcp/0/tls/ws"}) {
    auto server = makeHost({});
    server->setStreamHandler(kFlood, flood);
    ASSERT_TRUE(server->listen({*Multiaddr::parse(at)}));
    auto client = makeHost({.verifyCertificates = false});
    std::vector<Multiaddr> addrs{server->listenAddrs().at(0)};
    for (int round = 0; round < 40; round++) {
      ASSERT_TRUE(net_.run(client->connect(server->id(), addrs, Clock::now() + 10s)));
      auto s = net_.run(client->newStream(server->id(), {kFlood}, {Clock::now() + 10s}));
      ASSERT_TRUE(s) << s.error().text;
      auto started = std::make_shared<std::promise<void>>();
      auto flowing = started->get_future();
      // Spawned rather than awaited, so that reads are still in progress when the close below
      // happens.
      net_.runner().spawn(drain(*s, 64 * 1024, started));
      // Waiting for 64 KiB makes sure the data is flowing before the connection is closed.
      ASSERT_EQ(flowing.wait_for(10s), std::future_status::ready) << at << " round " << round;
      // Fetched before closePeer, so that the test still holds the connections whose state it
      // checks.
      auto conns = client->connectionsToPeer(server->id());
      client->closePeer(server->id());
      for (auto& c : conns) EXPECT_TRUE(c->isClosed());
    }
  }
}

TEST_F(WsHosts, RefusesAPeerOtherThanTheOneDialed) {
  auto server = makeHost({});
  ASSERT_TRUE(server->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws")}));
  auto client = makeHost({});
  // The identity of a fresh key that no host here uses. The address leads to a live server, so the
  // dial can fail only on who answers.
  auto other = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
  auto out = net_.run(echoOver(client, other, server->listenAddrs().at(0)));
  EXPECT_NE(out, "ok");
}

}  // namespace
}  // namespace libp2p
