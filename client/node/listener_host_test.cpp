/*
 * Starts listener hosts on local ports and checks them from outside: by the ports they took, the
 * addresses they advertise, and dials from a second host. Ports are chosen at run time, and a
 * blocker or a freshly picked port takes the place of the standard one, so the tests do not depend
 * on a particular port being free. The leg registry and the log output are process-wide, so a test
 * that changes them restores them itself. The last two tests add port mapping and hole punching on
 * top of a running host.
 */
#include "client/node/listener_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "client/node/identity_key.h"
#include "client/node/listener_reach.h"
#include "client/node/ws_leg.h"
#include "core/proclog/proclog.h"
#include "libp2p/quic/transport.h"
#include "libp2p/testing/runner.h"
#include "libp2p/websocket/websocket_transport.h"

namespace zv::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using libp2p::Multiaddr;
using namespace std::chrono_literals;

// Texts make the address lists comparable with literals and readable in failure messages.
std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.toString());
  return out;
}

TEST(BridgeFilter, NamesOfVirtualBridgesAreRecognised) {
  // "VirBr0" and "vEthernet (WSL)" depend on the case folding; the others match as they are
  // written.
  for (const char* yes : {"docker0", "br-1a2b", "veth12", "VirBr0", "vEthernet (WSL)", "wg0",
                          "tailscale0", "zt1234", "utun3", "cali99", "kube-ipvs0"}) {
    EXPECT_TRUE(isBridgeIface(yes)) << yes;
  }
  // "bridge0" guards the hyphen in "br-": a prefix of "br" alone would drop it.
  for (const char* no : {"eth0", "wlan0", "lo", "enp3s0", "bridge0"}) {
    EXPECT_FALSE(isBridgeIface(no)) << no;
  }
}

TEST(BridgeFilter, DropsBridgeIpsButKeepsRelayedAndNameAddresses) {
  auto parse = [](const char* t) { return Multiaddr::parse(t).value(); };
  std::vector<Multiaddr> in{
      parse("/ip4/172.17.0.1/tcp/4101"),
      parse("/ip4/192.168.1.5/tcp/4101"),
      parse("/ip4/172.17.0.1/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/"
            "p2p-circuit"),
      parse("/dns4/example.com/tcp/443"),
      parse("/ip6/fd00::1/udp/4101/quic-v1"),
  };
  // The set is passed in, so the result does not depend on this machine's interfaces. Entries 0
  // and 4 match and go; entry 2 has the same IP as entry 0 but stays, since there it is the
  // relay's.
  auto out = dropBridgeAddrs(in, {"172.17.0.1", "fd00::1"});
  EXPECT_EQ(texts(out), (std::vector<std::string>{texts(in)[1], texts(in)[2], texts(in)[3]}));
  EXPECT_EQ(dropBridgeAddrs(in, {}).size(), in.size());
}

class ListenerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("zv_lhost_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    // The runner is finished before the folder is removed, so that none of its work is still under
    // way during the clean-up.
    pool_.finish();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The TCP and UDP ports of a host's listen addresses.
  static std::pair<int, int> ports(const libp2p::Host& h) {
    // A half that is not listening stays 0, so comparing the two numbers also exposes a host with
    // just one of them.
    int tcp = 0, udp = 0;
    for (const auto& a : h.listenAddrs()) {
      if (auto p = a.valueFor(libp2p::multiaddr::kTcp)) tcp = std::stoi(*p);
      if (libp2p::quic::isQuicAddr(a)) udp = std::stoi(*a.valueFor(libp2p::multiaddr::kUdp));
    }
    return {tcp, udp};
  }

  fs::path dir_;
  BlockingPool blocking_{1};
  // Declared last and so destroyed first, while the blocking pool still exists.
  libp2p::test::Runner pool_{1};
};

TEST_F(ListenerHostTest, KeepsItsPeerIdAcrossStartsAndFallsBackFromATakenStandardPort) {
  // A port held here stands in for the standard port taken by another program.
  asio::ip::tcp::acceptor blocker(pool_.context(), {asio::ip::tcp::v4(), 0});
  // The acceptor was bound to port 0, so the kernel chose the number; it listens until the test
  // ends.
  const int taken = blocker.local_endpoint().port();
  auto loaded = loadOrCreateListenerIdentity(StatePaths::inFolder(dir_.string()), WallTime{});
  ASSERT_TRUE(loaded.key) << loaded.key.error().text;
  const libp2p::PrivateKey* key = &*loaded.key;
  // The port is asked for explicitly, so there is no fallback, even though the same number is
  // passed as the standard port.
  EXPECT_FALSE(newListenerHost(pool_.executor(), taken, 0, taken, key));

  // Port 0 tries the blocked standard port, fails there and moves on to a random one.
  auto first = newListenerHost(pool_.executor(), 0, 0, taken, key);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_FALSE((*first)->listenAddrs().empty());
  EXPECT_NE((*first)->listenAddrs()[0].toString(), "/ip4/0.0.0.0/tcp/" + std::to_string(taken));
  // Kept for the comparison with the second host, which may get another port but must have the
  // same id from the same key.
  const auto id = (*first)->id();
  (*first)->close();

  auto second = newListenerHost(pool_.executor(), 0, 0, taken, key);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ((*second)->id(), id);

  // A second listener on the port the first one holds fails, although the host binds with
  // port reuse.
  const std::string held = (*second)->listenAddrs()[0].valueFor(libp2p::multiaddr::kTcp).value();
  // The claim was released once the second host was listening, so what stops this one is the plain
  // bind made before the host is built.
  auto third = newListenerHost(pool_.executor(), std::stoi(held), 0, taken, key);
  EXPECT_FALSE(third);
  (*second)->close();
  EXPECT_TRUE(fs::exists(dir_ / "listener_identity.key"));
}

TEST_F(ListenerHostTest, LegsJoinOnTheChosenPortAndTheWebSocketLegGetsACertificate) {
  struct Seen {
    int port;
    bool cert;
  };
  // The legs run inside newListenerHost on this thread, so the vectors need no lock.
  std::vector<Seen> same, ws;
  addListenerLeg({"same-port leg", false, [&](libp2p::Host&, int port, const tlsCertificate* c) {
                    same.push_back({port, c != nullptr});
                    return okStatus();
                  }});
  addListenerLeg({"websocket leg", true, [&](libp2p::Host&, int port, const tlsCertificate* c) {
                    ws.push_back({port, c != nullptr && !c->certPem.empty()});
                    // Returning an error here also tests that the build goes on: the host must
                    // still come back.
                    return makeError(Errc::kIo, "address in use");  // logged, not fatal
                  }});
  asio::ip::tcp::acceptor blocker(pool_.context(), {asio::ip::tcp::v4(), 0});
  const int taken = blocker.local_endpoint().port();
  auto host = newListenerHost(pool_.executor(), 0, 4443, taken, nullptr);
  // Comes before the first assertion that can leave the test, because the registered functions
  // refer to local vectors and must not be there for later tests.
  clearListenerLegs();
  ASSERT_TRUE(host) << host.error().text;
  const int chosen = std::stoi((*host)->listenAddrs()[0].valueFor(libp2p::multiaddr::kTcp).value());
  (*host)->close();
  ASSERT_EQ(same.size(), 1u);
  // The leg must be told the port reached after the fallback, not the blocked one that was tried
  // first.
  EXPECT_EQ(same[0].port, chosen);
  EXPECT_FALSE(same[0].cert);
  ASSERT_EQ(ws.size(), 1u);
  // This leg only records what it is given, so nothing is bound on 4443 and the number can be
  // fixed.
  EXPECT_EQ(ws[0].port, 4443);
  EXPECT_TRUE(ws[0].cert);
}

TEST_F(ListenerHostTest, AHostDialsTheListenerOverTlsWebSocketAndOpensAStream) {
  addListenerLeg(webSocketLeg());
  // The acceptor finds a free port and closes when the lambda returns, which leaves the port for
  // the leg to bind.
  const int wsPort = [&] {
    asio::ip::tcp::acceptor a(pool_.context(), {asio::ip::tcp::v4(), 0});
    return static_cast<int>(a.local_endpoint().port());
  }();
  auto standard = libp2p::quic::pickSharedPort("0.0.0.0");
  ASSERT_TRUE(standard) << standard.error().text;
  auto host = newListenerHost(pool_.executor(), 0, wsPort, *standard, nullptr);
  clearListenerLegs();
  ASSERT_TRUE(host) << host.error().text;
  auto& listener = **host;
  // The leg is recognised by this tail, because the IP in front of it depends on the machine.
  const std::string leg = "/tcp/" + std::to_string(wsPort) + "/tls/ws";
  bool advertised = false;
  for (const auto& a : listener.addrs()) {
    advertised = advertised || a.toString().find(leg) != std::string::npos;
  }
  EXPECT_TRUE(advertised);
  listener.setStreamHandler("/test/hello/1.0.0", [](libp2p::StreamPtr s) -> libp2p::Task<void> {
    const std::vector<std::uint8_t> hi{'h', 'i'};
    (void)co_await s->write(hi);
    // The close ends the dialer's read loop below, which otherwise would wait for more bytes.
    s->close();
  });

  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  // With TCP off, the WebSocket transport added below is the one way to connect, so a connection
  // proves that the leg works.
  opts.tcp = false;
  auto dialer = libp2p::Host::create(pool_.executor(), std::move(opts)).value();
  libp2p::WebSocketTransportOptions wo;
  wo.verifyCertificates = false;  // the certificate is self-signed for "localhost"
  dialer->addTransport(libp2p::makeWebSocketTransport(dialer->transportContext(), wo));
  auto c =
      pool_.run(dialer->connect(listener.id(), {Multiaddr::parse("/ip4/127.0.0.1" + leg).value()},
                                libp2p::Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  auto got =
      pool_.run([](libp2p::HostPtr d, libp2p::PeerId to) -> libp2p::Task<Result<std::string>> {
        libp2p::NewStreamOptions so;
        so.deadline = libp2p::Clock::now() + 10s;
        std::vector<std::string> protos{"/test/hello/1.0.0"};
        auto s = co_await d->newStream(to, std::move(protos), so);
        if (!s) co_return std::move(s).error();
        std::string out;
        std::vector<std::uint8_t> buf(16);
        for (;;) {
          // One read may return just part of the answer, "h" and then "i", so the pieces are
          // joined until a read gives 0 bytes or fails.
          auto n = co_await (*s)->readSome(std::span<std::uint8_t>(buf));
          if (!n || *n == 0) break;
          out.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return out;
      }(dialer, listener.id()));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "hi");
  dialer->close();
  listener.close();
}

TEST_F(ListenerHostTest, ATakenWebSocketPortLeavesTheHostWithoutTheLegAndSaysSo) {
  addListenerLeg(webSocketLeg());
  asio::ip::tcp::acceptor blocker(pool_.context(), {asio::ip::tcp::v4(), 0});
  const int wsPort = blocker.local_endpoint().port();
  auto standard = libp2p::quic::pickSharedPort("0.0.0.0");
  ASSERT_TRUE(standard) << standard.error().text;
  auto host = newListenerHost(pool_.executor(), 0, wsPort, *standard, nullptr);
  ASSERT_TRUE(host) << host.error().text;
  // The host was built although the leg could not bind, and must not advertise an address that
  // nobody answers.
  for (const auto& a : (*host)->addrs()) EXPECT_EQ(a.toString().find("/ws"), std::string::npos);

  std::vector<std::string> lines;
  proclog::SetOutput({[&](std::string_view line) { lines.emplace_back(line); }});
  // The legs are still registered here on purpose: cleared earlier, the report would say that the
  // build has no such leg.
  reportWSLeg(**host, wsPort);
  // Output goes back to stderr before the captured vector leaves scope, since the sink refers to
  // it.
  proclog::SetOutput({proclog::stderrSink()});
  clearListenerLegs();
  (*host)->close();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[listener] port " + std::to_string(wsPort) +
                          " could not be taken, so there is no https-shaped leg. On a network "
                          "that throttles unrecognised traffic this machine is reachable only "
                          "through a relay; free the port (or pass -wsport) to offer it"),
            std::string::npos)
      << lines[0];
}

TEST_F(ListenerHostTest, TcpAndQuicShareTheStandardPortOrFallBackTogether) {
  // A port free for both stands in for the standard port; each case takes one of its halves.
  // kClaimed: another copy of the program is between its check of the port and its bind.
  enum class Taken { kNone, kTcp, kUdp, kClaimed };
  for (Taken taken : {Taken::kNone, Taken::kTcp, Taken::kUdp, Taken::kClaimed}) {
    // Failure messages carry the case as a number, from 0 for kNone to 3 for kClaimed.
    SCOPED_TRACE(static_cast<int>(taken));
    auto free = libp2p::quic::pickSharedPort("0.0.0.0");
    ASSERT_TRUE(free) << free.error().text;
    const int standard = *free;
    // The blockers and the claim live inside the loop body, so each case starts with nothing held
    // by the one before.
    std::optional<asio::ip::tcp::acceptor> tcpBlocker;
    std::optional<asio::ip::udp::socket> udpBlocker;
    if (taken == Taken::kTcp)
      tcpBlocker.emplace(pool_.context(), asio::ip::tcp::endpoint{asio::ip::tcp::v4(), *free});
    if (taken == Taken::kUdp)
      udpBlocker.emplace(pool_.context(), asio::ip::udp::endpoint{asio::ip::udp::v4(), *free});
    UniqueFd claim;
    if (taken == Taken::kClaimed) {
      // Both halves of the port are free in this case, so a refusal can come from the claim alone.
      // One process is enough for the test, because a second bind of the same name fails there as
      // well.
      auto claimed = claimListenPort(*free);
      ASSERT_TRUE(claimed) << claimed.error().text;
      claim = std::move(claimed).value();
    }

    auto host = newListenerHost(pool_.executor(), 0, 0, standard, nullptr);
    ASSERT_TRUE(host) << host.error().text;
    auto [tcp, udp] = ports(**host);
    EXPECT_EQ(tcp, udp);
    if (taken == Taken::kNone) {
      EXPECT_EQ(tcp, standard);
    } else {
      // Both numbers must move even when just one half was taken; together with the equality
      // above, this rules out TCP on one port and QUIC on another.
      EXPECT_NE(tcp, standard);
      EXPECT_NE(tcp, 0);
    }
    (*host)->close();

    // An explicit port has no fallback: either half taken is the error.
    if (taken != Taken::kNone) {
      // The standard port is passed as 0 because it is not looked at when a port is given. For
      // kUdp the plain TCP check passes and the listen fails; for kTcp the check already stops it.
      auto explicitPort = newListenerHost(pool_.executor(), standard, 0, 0, nullptr);
      ASSERT_FALSE(explicitPort);
      if (taken == Taken::kClaimed) {
        // The message must name the other copy, which tells a claim apart from an ordinary bind
        // failure.
        EXPECT_NE(explicitPort.error().text.find("another copy of the program"), std::string::npos)
            << explicitPort.error().text;
      }
    }
  }
}

TEST_F(ListenerHostTest, AnswersAQuicDialOnItsPort) {
  asio::ip::tcp::acceptor blocker(pool_.context(), {asio::ip::tcp::v4(), 0});
  // The blocked standard port sends the host to a random one, so QUIC is tested on a port that
  // came from the fallback.
  auto host = newListenerHost(pool_.executor(), 0, 0, blocker.local_endpoint().port(), nullptr);
  ASSERT_TRUE(host) << host.error().text;
  const int port = ports(**host).second;
  ASSERT_NE(port, 0);
  bool advertised = false;
  for (const auto& a : (*host)->addrs()) {
    // Only the tail is compared, because the advertised IP is that of whatever interface the
    // machine has.
    advertised = advertised || a.toString().ends_with("/udp/" + std::to_string(port) + "/quic-v1");
  }
  EXPECT_TRUE(advertised);

  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto dialer = libp2p::Host::create(pool_.executor(), std::move(opts)).value();
  dialer->addTransport(libp2p::quic::makeQuicTransport(dialer->transportContext()));
  auto addr = Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1").value();
  // The dialer still has its TCP transport, but the one address given is a QUIC address; the check
  // of the remote address confirms that it was used.
  auto c = pool_.run(dialer->connect((*host)->id(), {addr}, libp2p::Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ((*c)->remoteAddr(), addr);
  // A ping needs an answer over the new connection, which goes further than a completed handshake.
  auto rtt = pool_.run(dialer->ping((*host)->id(), libp2p::Clock::now() + 10s));
  EXPECT_TRUE(rtt) << rtt.error().text;
  dialer->close();
  (*host)->close();
}

// A gateway that grants every port as asked and notes what is still mapped.
class StandInGateway : public libp2p::nat::PortMapper {
 public:
  // Kept apart from the gateway and shared with the test, so that the list can still be read after
  // the reach has destroyed the gateway.
  struct State {
    std::mutex mu;
    std::vector<libp2p::nat::Mapping> held;  // guarded by mu
  };
  explicit StandInGateway(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::string method() const override { return "upnp"; }
  Result<std::string> externalAddress() override { return std::string("11.0.0.9"); }
  Result<libp2p::nat::Mapping> add(libp2p::nat::Proto proto, uint16_t port,
                                   std::chrono::seconds lifetime) override {
    libp2p::nat::Mapping m{proto, port, port, lifetime};
    std::lock_guard lock(st_->mu);
    st_->held.push_back(m);
    return m;
  }
  Status remove(const libp2p::nat::Mapping& m) override {
    std::lock_guard lock(st_->mu);
    // Matching by protocol is enough for a host with one TCP and one UDP port. It also removes the
    // repeats that renewals leave, since add appends an entry each time.
    std::erase_if(st_->held, [&](const auto& h) { return h.proto == m.proto; });
    return okStatus();
  }

 private:
  std::shared_ptr<State> st_;
};

TEST_F(ListenerHostTest, MappedAddressesAreAdvertisedAndTheHostOffersDcutrUntilTheContextEnds) {
  asio::ip::tcp::acceptor blocker(pool_.context(), {asio::ip::tcp::v4(), 0});
  auto host = newListenerHost(pool_.executor(), 0, 0, blocker.local_endpoint().port(), nullptr);
  ASSERT_TRUE(host) << host.error().text;
  auto [tcp, udp] = ports(**host);
  auto gateway = std::make_shared<StandInGateway::State>();
  ListenerReachOptions o;
  // Replaces the network search, so no router is contacted. The shared state is captured by value
  // and lives as long as the function that uses it.
  o.discoverGateway =
      [gateway](
          const libp2p::nat::DiscoverOptions&) -> Result<std::unique_ptr<libp2p::nat::PortMapper>> {
    return std::make_unique<StandInGateway>(gateway);
  };
  // A child context, so that cancelling it below leaves the root usable for other tests.
  auto ctx = Context::root()->child();
  auto reach = startListenerReach(ctx, *host, blocking_, o);
  ASSERT_TRUE(reach->waitGatewaySearch());
  ASSERT_NE(reach->holePunch(), nullptr);
  // The gateway returns the port it was asked for, so the mapped address differs from the
  // listening one in its IP alone.
  const std::string wantTcp = "/ip4/11.0.0.9/tcp/" + std::to_string(tcp);
  const std::string wantUdp = "/ip4/11.0.0.9/udp/" + std::to_string(udp) + "/quic-v1";
  auto advertised = [&](const std::string& a) {
    auto all = texts((*host)->addrs());
    return std::find(all.begin(), all.end(), a) != all.end();
  };
  // The mappings are made after the search has ended, so the addresses are polled for, up to 500
  // times 10 ms or about 5 s.
  for (int i = 0; i < 500 && !(advertised(wantTcp) && advertised(wantUdp)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(advertised(wantTcp)) << ::testing::PrintToString(texts((*host)->addrs()));
  EXPECT_TRUE(advertised(wantUdp));

  // With a public address to share, the next identify exchange lets the service offer DCUtR.
  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto dialer = libp2p::Host::create(pool_.executor(), std::move(opts)).value();
  auto at = Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(tcp)).value();
  // The loopback connection is made for the identify exchange that comes with it; no stream is
  // opened on it here.
  ASSERT_TRUE(pool_.run(dialer->connect((*host)->id(), {at}, libp2p::Clock::now() + 10s)));
  auto offered = [&] {
    auto p = (*host)->protocols();
    return std::find(p.begin(), p.end(), "/libp2p/dcutr") != p.end();
  };
  for (int i = 0; i < 500 && !offered(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reach->holePunch()->ready());
  EXPECT_TRUE(offered());

  // Checked without polling: the protocol must be withdrawn by the time cancel returns, even
  // before stop is called.
  ctx->cancel();
  EXPECT_FALSE(offered());
  reach->stop();
  // The same holds for the mapped address, which must be gone as soon as stop returns.
  EXPECT_FALSE(advertised(wantTcp));
  {
    // The lock has its own block, so it is released before the hosts close. It is needed because
    // the gateway may be called on other threads.
    std::lock_guard lock(gateway->mu);
    EXPECT_TRUE(gateway->held.empty()) << "mappings are removed when the listener stops";
  }
  dialer->close();
  (*host)->close();
}

TEST_F(ListenerHostTest, WithNoGatewayTheSearchEndsAndTheHostRunsWithoutMappings) {
  asio::ip::tcp::acceptor blocker(pool_.context(), {asio::ip::tcp::v4(), 0});
  auto host = newListenerHost(pool_.executor(), 0, 0, blocker.local_endpoint().port(), nullptr);
  ASSERT_TRUE(host) << host.error().text;
  ListenerReachOptions o;
  // Bounds the wait for the gateway that will not answer, so the test ends soon.
  o.discover.timeout = 300ms;
  o.discover.tryUpnp = false;  // no multicast off this machine
  // Points the remaining NAT-PMP search at this machine, where no gateway is expected to reply.
  o.discover.natpmpGateway = "127.0.0.1";
  auto reach = startListenerReach(Context::root(), *host, blocking_, o);
  // False means that the search ended without a gateway, not that it is still running.
  EXPECT_FALSE(reach->waitGatewaySearch());
  EXPECT_TRUE(reach->mappedAddrs().empty());
  // The service exists without a gateway; it is just not ready, because it has no public address
  // to offer.
  ASSERT_NE(reach->holePunch(), nullptr);
  EXPECT_FALSE(reach->holePunch()->ready()) << "nothing public to share on loopback";
  EXPECT_FALSE((*host)->listenAddrs().empty());
  reach->stop();
  (*host)->close();
}

}  // namespace
}  // namespace zv::node
