#include "libp2p/websocket/websocket_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "libp2p/host/host.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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
    if (!w || !c.ok) continue;
    EXPECT_EQ(w->tls, c.tls) << c.text;
    EXPECT_EQ(w->sni, c.sni) << c.text;
    EXPECT_TRUE(w->host.hasProtocol(multiaddr::kTcp)) << c.text;
  }
}

constexpr std::string_view kEcho = "/test/echo/1.0.0";

Task<void> echo(StreamPtr s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf.data(), *n))) break;
  }
  s->close();
}

class WsHosts : public ::testing::Test {
 public:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    for (auto& h : hosts_) h->close();
    hosts_.clear();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  HostPtr makeHost(WebSocketTransportOptions o) {
    auto key = PrivateKey::generateEd25519();
    auto h = Host::create(ioc_.get_executor(), {.identity = *key, .tcp = false});
    EXPECT_TRUE(h);
    (*h)->addTransport(makeWebSocketTransport((*h)->transportContext(), std::move(o)));
    (*h)->setStreamHandler(std::string(kEcho), echo);
    hosts_.push_back(*h);
    return *h;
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

  // Dials `addr` and echoes a block of bytes; the text of the outcome.
  Task<std::string> echoOver(HostPtr from, PeerId to, Multiaddr addr) {
    std::vector<Multiaddr> addrs{addr};
    auto c = co_await from->connect(to, addrs, Clock::now() + 10s);
    if (!c) co_return c.error().text;
    std::vector<std::string> protos{std::string(kEcho)};
    NewStreamOptions so;  // (named: GCC 12 mishandles braced temporaries in co_await)
    so.deadline = Clock::now() + 10s;
    auto s = co_await from->newStream(to, protos, so);
    if (!s) co_return s.error().text;
    Bytes data(200000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
    auto w = co_await (*s)->write(data);
    if (!w) co_return w.error().text;
    (*s)->closeWrite();
    Bytes got(data.size());
    auto r = co_await readExact(**s, got);
    if (!r) co_return r.error().text;
    (*s)->close();
    co_return got == data ? "ok" : "bytes differ";
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::vector<HostPtr> hosts_;
};

TEST_F(WsHosts, EchoOverPlainWs) {
  auto server = makeHost({});
  ASSERT_TRUE(server->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws")}));
  auto client = makeHost({});
  auto addr = server->listenAddrs().at(0);
  EXPECT_TRUE(addr.hasProtocol(multiaddr::kWs));
  EXPECT_EQ(run(echoOver(client, server->id(), addr)), "ok");
  auto conns = client->connectionsToPeer(server->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0]->limited());
}

TEST_F(WsHosts, EchoOverTlsWithoutVerifyingTheSelfSignedCertificate) {
  auto server = makeHost({});
  ASSERT_TRUE(server->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/tls/ws")}));
  auto client = makeHost({.verifyCertificates = false});
  auto addr = server->listenAddrs().at(0);
  EXPECT_TRUE(addr.hasProtocol(multiaddr::kTls));
  EXPECT_EQ(run(echoOver(client, server->id(), addr)), "ok");
}

TEST_F(WsHosts, VerifiesTheServerCertificateAgainstTheSniName) {
  auto id = websocket::makeSelfSignedLocalhost();
  ASSERT_TRUE(id);
  auto server = makeHost({.certificate = *id});
  ASSERT_TRUE(server->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/wss")}));
  auto port = *server->listenAddrs().at(0).valueFor(multiaddr::kTcp);
  auto trusting = makeHost({.trustedRootPem = id->certPem});
  auto named = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port + "/tls/sni/localhost/ws");
  EXPECT_EQ(run(echoOver(trusting, server->id(), named)), "ok");

  // Verification on and no name to check against (an IP address): refused.
  auto strict = makeHost({.trustedRootPem = id->certPem});
  auto bare = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port + "/tls/ws");
  EXPECT_NE(run(echoOver(strict, server->id(), bare)).find("tls handshake"), std::string::npos);
}

TEST_F(WsHosts, RefusesAPeerOtherThanTheOneDialed) {
  auto server = makeHost({});
  ASSERT_TRUE(server->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws")}));
  auto client = makeHost({});
  auto other = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
  auto out = run(echoOver(client, other, server->listenAddrs().at(0)));
  EXPECT_NE(out, "ok");
}

}  // namespace
}  // namespace libp2p
