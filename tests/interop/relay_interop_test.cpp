// Circuit relay v2 and the WebSocket transport against js-libp2p peers
// (tests/interop/relay_peer.mjs): each side as relay, as reserving listener and as dialer.
#include <gtest/gtest.h>

#include "libp2p/host/host.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"
#include "libp2p/websocket/websocket_transport.h"
#include "tests/interop/js_peer.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using zv::interop::JsPeer;

// Checks circuit relay v2 with our host and js peers swapping the roles of relay, reserving
// listener and dialer, over TCP, /ws and /tls/ws. In each case the relay comes up first, the
// listener reserves a slot on it, and only then does the dialer connect through a /p2p-circuit
// address and echo data. Several js peers can run in one test: js_ owns them and net_ owns the
// network side until TearDown stops the peers and then closes it.
class RelayInterop : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto why = zv::interop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    js_.clear();
    net_.close();
  }

  HostPtr makeHost(std::vector<std::string> listen) {
    auto h = net_.make();
    // Added before listen, which needs the transport for /ws and /tls/ws addresses. Certificate
    // checks are off because the relays here use self-signed ones; the peer id in the address
    // still says whom to expect.
    h->addTransport(makeWebSocketTransport(h->transportContext(), {.verifyCertificates = false}));
    std::vector<Multiaddr> addrs;
    for (auto& a : listen) addrs.push_back(*Multiaddr::parse(a));
    // EXPECT, not ASSERT: the ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(h->listen(addrs));
    // Relayed connections count as limited, so the echo handler has to accept those explicitly.
    h->setStreamHandler(std::string(test::kEchoProtocol), test::echo, {.allowLimited = true});
    return h;
  }

  JsPeer* startJs(const nlohmann::json& config) {
    // startJs({}) yields a null json, whose dump would be "null"; the script is given an empty
    // object instead.
    auto p = JsPeer::start("relay_peer.mjs", {config.is_null() ? "{}" : config.dump()});
    EXPECT_TRUE(p) << (p ? "" : p.error().text);
    if (!p) return nullptr;
    js_.push_back(std::move(*p));
    // The pointer stays valid when js_ grows, because the vector moves the unique_ptrs and not the
    // peers. It ends with js_.clear() in TearDown.
    return js_.back().get();
  }

  // Echoes through `addr` from our host; the outcome's text.
  Task<std::string> echoFrom(HostPtr from, PeerId to, Multiaddr addr, std::size_t size) {
    std::vector<Multiaddr> addrs{addr};
    auto c = co_await from->connect(to, addrs, Clock::now() + 20s);
    if (!c) co_return c.error().text;
    // Without this check a direct connection would pass the echo and prove nothing about the
    // relay.
    if (!(*c)->limited()) co_return "not a relayed connection";
    test::EchoOptions o{.allowLimited = true};
    co_return co_await test::echoOutcome(from, to, test::pattern(size, 5), o);
  }

  static std::string addrWith(const std::vector<std::string>& addrs, std::string_view part) {
    // Returns the first address containing the text, or an empty string if none does, so callers
    // have to check for that.
    for (auto& a : addrs)
      if (a.find(part) != std::string::npos) return a;
    return {};
  }

  test::LoopbackHosts net_;
  std::vector<std::unique_ptr<JsPeer>> js_;
};

TEST_F(RelayInterop, OurHostReservesOnAJsRelayAndAJsDialerReachesIt) {
  auto* relay = startJs({{"relay", true}});
  ASSERT_TRUE(relay);
  auto listener = makeHost({"/ip4/127.0.0.1/tcp/0"});
  auto client = relay::Client::attach(listener);
  // at(0) throws if the relay reports no address, which fails the test instead of reading past the
  // end.
  std::vector<Multiaddr> relayAddrs{*Multiaddr::parse(relay->addrs().at(0))};
  auto r =
      net_.run(client->reserve(*PeerId::parse(relay->peerId()), relayAddrs, Clock::now() + 20s));
  ASSERT_TRUE(r) << r.error().text;
  auto circuits = relay::circuitAddrsOf(*r);
  ASSERT_FALSE(circuits.empty());

  auto* dialer = startJs({});
  ASSERT_TRUE(dialer);
  // A circuit address names the relay's side only; the listener's id at the end tells the relay
  // whom to connect to.
  auto target = circuits[0].toString() + "/p2p/" + listener->id().toBase58();
  auto out = dialer->call({{"cmd", "echo"}, {"addr", target}, {"size", 100000}});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ((*out)["bytes"], 100000);
}

TEST_F(RelayInterop, AJsPeerReservesOnOurHopAndOurDialerReachesIt) {
  auto relayHost = makeHost({"/ip4/127.0.0.1/tcp/0"});
  auto hop = relay::HopService::start(relayHost, {.limit = std::nullopt});
  auto relayAddr = relayHost->listenAddrs().at(0).toString() + "/p2p/" + relayHost->id().toBase58();
  // The hop must be running by now, as this peer is told at start-up to reserve on relayAddr.
  auto* target = startJs({{"reserveOn", relayAddr}});
  ASSERT_TRUE(target);
  auto addrs = target->call({{"cmd", "addrs"}});
  ASSERT_TRUE(addrs) << addrs.error().text;
  EXPECT_EQ(hop->reservationCount(), 1u);

  auto dialer = makeHost({"/ip4/127.0.0.1/tcp/0"});
  // Not used by name again, but held so that the relay client stays attached while the dialer
  // connects.
  auto dialerClient = relay::Client::attach(dialer);
  // Reads left to right: the relay's address and id, then /p2p-circuit, then the id of the peer
  // behind it.
  auto circuit = *Multiaddr::parse(relayAddr + "/p2p-circuit/p2p/" + target->peerId());
  EXPECT_EQ(net_.run(echoFrom(dialer, *PeerId::parse(target->peerId()), circuit, 100000)), "ok");
  hop->stop();
}

TEST_F(RelayInterop, RelayingWorksOverTlsWebSocketsBothWays) {
  // Our hop listens on /tls/ws with a fresh self-signed certificate; a js peer reserves
  // over it and our dialer reaches the js peer through it.
  auto relayHost = makeHost({"/ip4/127.0.0.1/tcp/0/tls/ws"});
  auto hop = relay::HopService::start(relayHost, {.limit = std::nullopt});
  auto relayAddr = relayHost->listenAddrs().at(0).toString() + "/p2p/" + relayHost->id().toBase58();
  // Makes sure the address handed to js really is the TLS WebSocket one, or the rest would test
  // another transport.
  ASSERT_NE(relayAddr.find("/tls/ws"), std::string::npos);
  auto* target = startJs({{"reserveOn", relayAddr}});
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->call({{"cmd", "addrs"}}));
  auto dialer = makeHost({"/ip4/127.0.0.1/tcp/0"});
  auto dialerClient = relay::Client::attach(dialer);
  auto circuit = *Multiaddr::parse(relayAddr + "/p2p-circuit/p2p/" + target->peerId());
  EXPECT_EQ(net_.run(echoFrom(dialer, *PeerId::parse(target->peerId()), circuit, 100000)), "ok");

  // A js relay on /ws: our listener reserves over it and a js dialer reaches us.
  auto* jsRelay = startJs({{"relay", true}, {"listen", {"/ip4/127.0.0.1/tcp/0/ws"}}});
  ASSERT_TRUE(jsRelay);
  // Picks the WebSocket address by content, not by position in the peer's list.
  auto wsAddr = addrWith(jsRelay->addrs(), "/ws");
  ASSERT_FALSE(wsAddr.empty());
  auto listener = makeHost({"/ip4/127.0.0.1/tcp/0"});
  auto client = relay::Client::attach(listener);
  std::vector<Multiaddr> relayAddrs{*Multiaddr::parse(wsAddr)};
  auto r =
      net_.run(client->reserve(*PeerId::parse(jsRelay->peerId()), relayAddrs, Clock::now() + 20s));
  ASSERT_TRUE(r) << r.error().text;
  auto* jsDialer = startJs({{"listen", {"/ip4/127.0.0.1/tcp/0/ws"}}});
  ASSERT_TRUE(jsDialer);
  // Here the circuit address is built by hand from wsAddr, so the js dialer also has to reach the
  // relay over /ws.
  auto out = jsDialer->call({{"cmd", "echo"},
                             {"addr", wsAddr + "/p2p-circuit/p2p/" + listener->id().toBase58()},
                             {"size", 50000}});
  ASSERT_TRUE(out) << out.error().text;
  hop->stop();
}

}  // namespace
}  // namespace libp2p
