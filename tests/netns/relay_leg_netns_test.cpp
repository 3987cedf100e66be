// Relay-leg measurement against a relay behind a firewall that lets only some wires through.
// Two namespaces on one veth link: a relay (TCP, QUIC and TLS WebSocket on a non-loopback
// address, with the speed tests and circuit relay service) and a listener that reserves on
// it and runs one measurement pass the way the listener does. An nftables rule in the relay's
// namespace drops or refuses one kind of traffic; each wire's result must then say what
// happened on that wire, and no probe may run past its limits. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/measure/leg_probe.h"
#include "client/measure/measure_gate.h"
#include "client/measure/measure_handlers.h"
#include "client/measure/relay_leg_table.h"
#include "client/measure/relay_legs.h"
#include "client/presence/signal_host.h"
#include "libp2p/quic/transport.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/websocket/websocket_transport.h"
#include "tests/netns/netns_util.h"

namespace zv::measure {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;
using SteadyTime = std::chrono::steady_clock;

constexpr std::string_view kRelayIp = "203.0.113.10";
constexpr std::string_view kListenerIp = "203.0.113.20";

// The real measurement deps, with each probe's duration and every log line noted.
class NotingDeps : public RelayLegDeps {
 public:
  explicit NotingDeps(RelayLegDeps& real) : real_(real) {}

  std::vector<HeldRelay> heldRelays() override { return real_.heldRelays(); }
  bool carryingFor(const HeldRelay& r) override { return real_.carryingFor(r); }
  libp2p::Task<Result<OrdinaryLeg>> measureOrdinary(const HeldRelay& r) override {
    co_return co_await real_.measureOrdinary(r);
  }
  libp2p::Task<Result<LegSpeeds>> measureOver(const HeldRelay& r, std::string_view w) override {
    const std::string wire(w);
    const auto start = SteadyTime::now();
    auto got = co_await real_.measureOver(r, wire);
    std::lock_guard lock(mu_);
    took_[wire] = SteadyTime::now() - start;
    co_return got;
  }
  void setLeg(const HeldRelay& r, double up, double down) override { real_.setLeg(r, up, down); }
  void setLegVia(const HeldRelay& r, std::string_view kind) override { real_.setLegVia(r, kind); }
  void setLegProbe(const HeldRelay& r, std::string_view wire, std::string err, double up,
                   double down) override {
    real_.setLegProbe(r, wire, std::move(err), up, down);
  }
  void log(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    real_.log(line);
  }

  std::map<std::string, SteadyTime::duration> took() {
    std::lock_guard lock(mu_);
    return took_;
  }
  int linesStartingWith(const std::string& prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  RelayLegDeps& real_;
  std::mutex mu_;
  std::map<std::string, SteadyTime::duration> took_;  // guarded by mu_
  std::vector<std::string> lines_;                    // guarded by mu_
};

class NetnsRelayLegs : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to create network namespaces (run the test as root)";
    if (!netns::sh("command -v ip") || !netns::sh("command -v nft"))
      GTEST_SKIP() << "needs iproute2 and nftables (scripts/setup.sh installs them)";
  }
};

struct Case {
  std::string name;
  std::string firewall;  // the nftables statement for inbound traffic on the relay's link
  std::string ordinary;  // the wire the listener's own connection uses
  std::set<std::string> measured;
  std::set<std::string> failed;  // each fails with "connect over <wire>: ..."
};

// The two namespaces, their I/O threads and the two hosts. Hosts are closed on their own
// threads before the threads stop, whichever way a test leaves.
struct Lab {
  netns::Namespaces net;
  std::optional<netns::NsThread> relayThread, lisThread;
  measureAnswerer answerer;
  libp2p::HostPtr relay, lis;
  std::shared_ptr<libp2p::relay::HopService> hop;
  std::shared_ptr<libp2p::relay::Client> relayClient;

  explicit Lab(std::string tag) : net(std::move(tag)) {}
  ~Lab() {
    if (lisThread && lisThread->entered() && lis) {
      lisThread->onThread([&] {
        lis->close();
        return true;
      });
    }
    if (relayThread && relayThread->entered() && relay) {
      relayThread->onThread([&] {
        if (hop) hop->stop();
        relay->close();
        return true;
      });
    }
    relayClient.reset();
    hop.reset();
    lis.reset();
    relay.reset();
    lisThread.reset();
    relayThread.reset();
  }

  Status build(const std::string& firewall) {
    for (auto role : {"relay", "lis"}) {
      if (auto st = net.add(role); !st) return st;
    }
    if (auto st = net.link("relay", "eth0", std::string(kRelayIp) + "/24", "lis", "eth0",
                           std::string(kListenerIp) + "/24");
        !st) {
      return st;
    }
    if (auto st = net.nft("relay",
                          "table inet fw {\n chain in {\n  type filter hook input priority 0; "
                          "policy accept;\n  iifname \"eth0\" " +
                              firewall + "\n }\n}\n");
        !st) {
      return st;
    }
    relayThread.emplace(net.name("relay"));
    lisThread.emplace(net.name("lis"));
    if (!relayThread->entered() || !lisThread->entered()) return makeError("setns");

    // The relay: every wire on its one address, the speed tests and reservations.
    auto relayUp = relayThread->onThread([&]() -> Status {
      auto h = newHost(relayThread->executor());
      if (!h) return h.error();
      relay = *h;
      if (auto p = libp2p::quic::listenTcpAndQuic(*relay, kRelayIp); !p) return p.error();
      relay->addTransport(libp2p::makeWebSocketTransport(relay->transportContext()));
      auto wss = Multiaddr::parse("/ip4/" + std::string(kRelayIp) + "/tcp/0/tls/ws");
      if (auto st = relay->listen({*wss}); !st) return st;
      registerMeasureHandlers(*relay, answerer);
      hop = libp2p::relay::HopService::start(relay, {.limit = std::nullopt});
      return {};
    });
    if (!relayUp) return wrap(relayUp.error(), "relay host");

    // The listener: TCP and QUIC like the listener host, and the relay client.
    auto lisUp = lisThread->onThread([&]() -> Status {
      auto h = newHost(lisThread->executor());
      if (!h) return h.error();
      lis = *h;
      if (auto p = libp2p::quic::listenTcpAndQuic(*lis, kListenerIp); !p) return p.error();
      relayClient = libp2p::relay::Client::attach(lis);
      return {};
    });
    if (!lisUp) return wrap(lisUp.error(), "listener host");
    return {};
  }

  static Result<libp2p::HostPtr> newHost(boost::asio::any_io_executor ex) {
    auto key = libp2p::PrivateKey::generateEd25519();
    if (!key) return key.error();
    libp2p::HostOptions o;
    o.identity = std::move(*key);
    return libp2p::Host::create(std::move(ex), std::move(o));
  }
};

void measureBehindFirewall(const Case& c, int index) {
  SCOPED_TRACE(c.name);
  Lab lab("g" + std::to_string(index));
  auto built = lab.build(c.firewall);
  ASSERT_TRUE(built) << built.error().text;
  const auto relayAddrs = lab.relay->listenAddrs();
  std::set<std::string> offered;
  for (const auto& a : relayAddrs) offered.insert(legKind(a.toString()));
  ASSERT_EQ(offered, (std::set<std::string>{"tcp", "udp", "wss"}));

  auto ctx = Context::root();
  presence::HostRelayNet relayNet(lab.lis, lab.relayClient, ctx);
  presence::RelayHolds holds("", relayNet, [](std::string_view) {});
  const auto reserved =
      holds.reserveAll({presence::RelayTagged{{lab.relay->id(), relayAddrs}, "lab"}});
  ASSERT_EQ(reserved.held, 1) << (reserved.firstError ? reserved.firstError->text : "");

  RelayLegTable table(holds);
  RelayLegBridge bridge(ctx, *lab.lis, holds, table);
  NotingDeps deps(bridge);
  measureGate gate;
  std::set<std::string> measuredSet;
  auto pass = lab.lisThread->spawn(runLegPass(ctx, deps, gate, measuredSet, false));
  // A guard against a hang only: the ordinary leg's limit and each probe's two limits.
  const ProbeLimits limits;
  if (pass.wait_for(90s + 3 * (limits.connect + limits.test)) != std::future_status::ready) {
    ctx->cancel();
    pass.wait();
    FAIL() << "the pass did not end within its limits";
  }
  EXPECT_EQ(pass.get().measured, 1);

  const auto rows = legRows(table.views());
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const auto& wires = rows[0]["wires"];
  SCOPED_TRACE(wires.dump());
  ASSERT_TRUE(wires.contains(c.ordinary));
  EXPECT_EQ(wires[c.ordinary].value("ordinary", false), true);
  EXPECT_GT(wires[c.ordinary].value("up", 0.0), 0);
  EXPECT_GT(wires[c.ordinary].value("down", 0.0), 0);
  const std::string id = lab.relay->id().toBase58();
  for (const auto& w : c.measured) {
    ASSERT_TRUE(wires.contains(w)) << w;
    EXPECT_FALSE(wires[w].contains("err")) << w;
    EXPECT_FALSE(wires[w].contains("none")) << w;
    EXPECT_GT(wires[w].value("up", 0.0), 0) << w;
    EXPECT_GT(wires[w].value("down", 0.0), 0) << w;
    EXPECT_EQ(deps.linesStartingWith("[listener] relay leg " + id + " over " + w + " measured "), 1)
        << w;
  }
  for (const auto& w : c.failed) {
    ASSERT_TRUE(wires.contains(w)) << w;
    EXPECT_EQ(wires[w].value("err", "").rfind("connect over " + w + ": ", 0), 0u) << w;
    EXPECT_FALSE(wires[w].contains("none")) << w;
    EXPECT_EQ(wires[w].value("up", -1.0), 0) << w;
    EXPECT_EQ(wires[w].value("down", -1.0), 0) << w;
    EXPECT_EQ(deps.linesStartingWith("[listener] relay leg " + id + " over " + w +
                                     ": connect over " + w + ": "),
              1)
        << w;
  }
  EXPECT_EQ(wires.size(), 1 + c.measured.size() + c.failed.size());

  // Every probe kept to its limits; a blocked wire gave up by its connect limit.
  const auto took = deps.took();
  EXPECT_EQ(took.size(), c.measured.size() + c.failed.size());
  for (const auto& [wire, d] : took) {
    const auto limit = c.failed.contains(wire) ? limits.connect : limits.connect + limits.test;
    EXPECT_LE(d, limit + 5s) << wire << " took " << std::chrono::duration<double>(d).count()
                             << " s";
    std::cout << c.name << ": the " << wire << " probe took "
              << std::chrono::duration<double>(d).count() << " s\n";
  }
  ctx->cancel();
}

// UDP silently dropped: QUIC cannot connect and must give up at its connect limit; the
// listener's own TCP connection and the TLS WebSocket probe measure.
// TCP refused: the listener reaches the relay over QUIC, which carries the ordinary leg;
// both TCP wires (plain and TLS WebSocket) fail at once.
TEST_F(NetnsRelayLegs, EachWireReportsItsOwnResultWhenAFirewallLetsOnlySomeThrough) {
  const Case cases[] = {
      {"udp dropped", "meta l4proto udp drop", "tcp", {"wss"}, {"udp"}},
      {"tcp refused", "meta l4proto tcp reject with tcp reset", "udp", {}, {"tcp", "wss"}},
  };
  int index = 0;
  for (const auto& c : cases) measureBehindFirewall(c, index++);
}

}  // namespace
}  // namespace zv::measure
