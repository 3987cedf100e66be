// A simulated internet in network namespaces: a public relay and two machines, each behind
// its own NAT router (nftables masquerade), joined by veth pairs through a "core" router.
// The public side uses the IPv4 documentation ranges (counted as public here through
// ZV_P2P_DOC_ADDRS_PUBLIC); no namespace has a route to the machine's real network.
// Both machines reserve on the relay, connect through it, and upgrade to a direct
// connection by hole punching (over TCP, QUIC, or both at once), after which the relayed
// connection goes. Needs root (it creates namespaces); skipped otherwise.
//
// ZV_NETNS_ROUNDS sets how many rounds to run (default 3); the test prints how many went
// direct and the median upgrade time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "core/testing/eventually.h"
#include "libp2p/dcutr/hole_punch.h"
#include "libp2p/host/host.h"
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/nat/port_mapper.h"
#include "libp2p/quic/endpoint.h"
#include "libp2p/quic/transport.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/testing/streams.h"
#include "libp2p/transport/tcp_transport.h"
#include "tests/interop/js_peer.h"
#include "tests/netns/netns_util.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::echo;
using zv::netns::Network;
using zv::netns::sh;

// A host whose sockets all live in one namespace: its only I/O thread enters the
// namespace before running, and the host is driven on that thread.
struct Node {
  zv::netns::NsThread thread;
  HostPtr host;
  TransportPtr transport;  // the first transport added (TCP or QUIC)
  std::shared_ptr<relay::Client> relayClient;
  std::shared_ptr<relay::HopService> hop;
  std::shared_ptr<dcutr::HolePunchService> punch;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<dcutr::Outcome> outcomes;

  explicit Node(const std::string& ns) : thread(ns) { EXPECT_TRUE(thread.entered()); }
  template <class F>
  auto onThread(F f) {
    return thread.onThread(std::move(f));
  }

  ~Node() {
    onThread([this] {
      if (punch) punch->stop();
      if (hop) hop->stop();
      if (host) host->close();
      return true;
    });
    punch.reset();
    hop.reset();
    relayClient.reset();
    transport.reset();
    host.reset();
    thread.stop();
  }

  // Runs `t` on the node's thread and waits for its result.
  template <class T>
  T run(Task<T> t) {
    return thread.spawn(std::move(t)).get();
  }

  // A QUIC listen address gives a QUIC-only host, which then also punches over QUIC.
  void makeHost(const std::string& listen, bool punching,
                std::function<void(dcutr::Options&, const HostPtr&)> tweak = {}) {
    makeHost(std::vector<std::string>{listen}, punching, std::move(tweak));
  }
  // A TCP and a QUIC listen address: the host punches with both transports.
  void makeHost(const std::vector<std::string>& listen, bool punching,
                std::function<void(dcutr::Options&, const HostPtr&)> tweak = {}) {
    onThread([&] {
      auto key = PrivateKey::generateEd25519();
      host = *Host::create(thread.executor(), {.identity = *key, .tcp = false});
      TransportPtr tcp, udp;
      for (const auto& text : listen) {
        const auto addr = *Multiaddr::parse(text);
        auto& t = quic::isQuicAddr(addr) ? udp : tcp;
        if (!t) {
          t = &t == &udp ? quic::makeQuicTransport(host->transportContext())
                         : makeTcpTransport(host->transportContext());
          host->addTransport(t);
          if (!transport) transport = t;
        }
        EXPECT_TRUE(host->listen({addr}));
      }
      relayClient = relay::Client::attach(host);
      if (punching) {
        dcutr::Options o;
        if (std::getenv("ZV_TEST_LOG")) o.log = [](std::string_view l) { std::cerr << l << "\n"; };
        // ZV_NETNS_DIRECT_FIRST=1: DCUtR's optional direct dial before the synchronised punch.
        o.directDialFirst = std::getenv("ZV_NETNS_DIRECT_FIRST") != nullptr;
        if (tweak) tweak(o, host);
        punch = dcutr::HolePunchService::start(host, tcp && udp ? nullptr : transport, o);
        punch->onOutcome([this](const dcutr::Outcome& o) {
          std::lock_guard lk(mu);
          outcomes.push_back(o);
          cv.notify_all();
        });
      }
      return true;
    });
  }

  std::optional<dcutr::Outcome> waitOutcome(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return !outcomes.empty(); })) return std::nullopt;
    return outcomes.front();
  }
};

// miniupnpd (UPnP IGD and NAT-PMP) on a NAT router namespace, with its own nftables chains.
class Gateway {
 public:
  ~Gateway() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  zv::Status start(const std::string& ns, const std::string& lanNet, const std::string& extIp) {
    if (!sh("command -v miniupnpd"))
      return zv::makeError(zv::Errc::kNotFound, "miniupnpd is not installed");
    const std::string rules =
        "table inet miniupnpd {\\n"
        " chain forward { type filter hook forward priority 0; policy accept; jump forward_mu; }\\n"
        " chain forward_mu { }\\n"
        " chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
        "prerouting_mu; }\\n"
        " chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
        "postrouting_mu; }\\n"
        " chain prerouting_mu { }\\n chain postrouting_mu { }\\n}\\n";
    if (!sh("printf '" + rules + "' | ip netns exec " + ns + " nft -f -"))
      return zv::makeError("nftables chains for miniupnpd");
    char tmpl[] = "/tmp/zv-upnp-XXXXXX";
    if (!mkdtemp(tmpl)) return zv::errnoError(errno, "mkdtemp");
    dir_ = tmpl;
    std::ofstream(dir_ + "/miniupnpd.conf")
        << "ext_ifname=wan\nlistening_ip=lan\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\n"
        << "ext_ip=" << extIp << "\nsystem_uptime=yes\nuuid=8b2f3c2e-1a7e-4f0e-9d7e-3c5b8a1f2e40\n"
        << "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=forward_"
           "mu\n"
        << "upnp_nat_chain=prerouting_mu\nupnp_nat_postrouting_chain=postrouting_mu\n"
        << "allow 1024-65535 " << lanNet << " 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("ip", "ip", "netns", "exec", ns.c_str(), "miniupnpd", "-d", "-f",
             (dir_ + "/miniupnpd.conf").c_str(), "-P", (dir_ + "/miniupnpd.pid").c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    return {};
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

class NetnsHolePunch : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to create network namespaces (run the test as root)";
    if (!sh("command -v ip") || !sh("command -v nft"))
      GTEST_SKIP() << "needs iproute2 and nftables (scripts/setup.sh installs them)";
    setenv("ZV_P2P_DOC_ADDRS_PUBLIC", "1", 1);
    ASSERT_TRUE(multiaddr::isPublic(*Multiaddr::parse("/ip4/198.51.100.10/tcp/1")))
        << "the documentation-range switch was read before it was set";
  }
};

// Rounds of: both machines reserve on the relay, h2 connects to h1 through it, and DCUtR
// upgrades the relayed connection to a direct one over `proto` ("tcp" or "quic").
void goDirectThroughARelay(const std::string& proto) {
  const bool quic = proto == "quic";
  auto listenOn = [&](const std::string& ip) {
    return "/ip4/" + ip + (quic ? "/udp/0/quic-v1" : "/tcp/0");
  };
  Network net("");
  auto built = net.build();
  ASSERT_TRUE(built) << built.error().text;
  int rounds = 3;
  if (const char* r = std::getenv("ZV_NETNS_ROUNDS")) rounds = std::max(1, std::atoi(r));

  int direct = 0;
  std::vector<double> millis;
  for (int round = 0; round < rounds; ++round) {
    Node relayNode(net.ns("relay")), h1(net.ns("h1")), h2(net.ns("h2"));
    relayNode.makeHost(listenOn("203.0.113.10"), false);
    relayNode.onThread([&] {
      relayNode.hop = relay::HopService::start(relayNode.host, {.limit = std::nullopt});
      return true;
    });
    h1.makeHost(listenOn("10.1.0.2"), true);
    h2.makeHost(listenOn("10.2.0.2"), true);
    const PeerId relayId = relayNode.host->id();
    const std::vector<Multiaddr> relayAddrs = relayNode.host->listenAddrs();

    // Both machines reserve; identify with the relay tells each its public address.
    for (Node* n : {&h1, &h2}) {
      auto r = n->run(n->relayClient->reserve(relayId, relayAddrs, Clock::now() + 20s));
      ASSERT_TRUE(r) << r.error().text;
    }
    auto circuit = relay::circuitAddr(
        relayAddrs.at(0).encapsulate(*Multiaddr::parse("/p2p/" + relayId.toBase58())),
        h1.host->id());
    std::vector<Multiaddr> via{circuit};
    auto c = h2.run(h2.host->connect(h1.host->id(), via, Clock::now() + 20s));
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_TRUE((*c)->limited());

    auto o = h1.waitOutcome(60s);
    ASSERT_TRUE(o) << "no hole-punch outcome";
    if (o->ok) {
      ++direct;
      millis.push_back(std::chrono::duration<double, std::milli>(o->elapsed).count());
      bool found = false;
      for (auto& conn : h1.host->connectionsToPeer(h2.host->id()))
        if (!conn->limited()) {
          found = true;
          // The direct connection runs between the two NATs' public addresses.
          EXPECT_EQ(conn->remoteAddr().valueFor(multiaddr::kIp4).value_or(""), "192.0.2.10");
          EXPECT_EQ(quic::isQuicAddr(conn->remoteAddr()), quic) << conn->remoteAddr().toString();
        }
      EXPECT_TRUE(found);
    }
    std::cout << "round " << round + 1 << ": " << (o->ok ? "direct" : "relayed: " + o->error)
              << " after " << std::chrono::duration<double, std::milli>(o->elapsed).count()
              << " ms, attempt " << o->attempt << "\n";
  }
  std::sort(millis.begin(), millis.end());
  double median = millis.empty() ? 0 : millis[millis.size() / 2];
  std::cout << proto << " hole punch: " << direct << " of " << rounds
            << " rounds direct, median upgrade " << median << " ms"
            << (net.latency() ? " (10 ms added per internet link)" : "") << "\n";
  EXPECT_EQ(direct, rounds);
}

TEST_F(NetnsHolePunch, TwoMachinesBehindNatsGoDirectThroughARelay) { goDirectThroughARelay("tcp"); }

// QUIC-only hosts: the observed and shared addresses are quic-v1 ones, h2 dials h1 from its
// listening socket while h1 sends punch packets and takes h2's incoming connection.
TEST_F(NetnsHolePunch, TwoQuicMachinesBehindNatsGoDirectOverQuicThroughARelay) {
  goDirectThroughARelay("quic");
}

Task<zv::Status> roundTrip(StreamPtr s, std::string text) {
  Bytes out(text.begin(), text.end()), back(text.size());
  auto st = co_await s->write(out);
  if (st) st = co_await readExact(*s, back);
  if (st && back != out) st = zv::makeError(zv::Errc::kProtocol, "echo differs");
  co_return st;
}

Task<void> openEcho(std::weak_ptr<Host> weak, ConnectionPtr c,
                    std::shared_ptr<std::promise<zv::Result<StreamPtr>>> done) {
  zv::Result<StreamPtr> s = zv::makeError(zv::Errc::kClosed, "host gone");
  if (auto host = weak.lock()) {
    std::vector<std::string> protos{"/test/echo"};
    NewStreamOptions o{.deadline = Clock::now() + 20s, .allowLimited = true};
    s = co_await host->newStreamOn(c, std::move(protos), o);
  }
  done->set_value(std::move(s));
}

// Opens an echo stream on the first relayed connection `host` gets, from inside the host's
// connected event: the stream is under way before identify runs on that connection, and
// so before any hole punch can start. `ex`: the host's executor.
std::future<zv::Result<StreamPtr>> echoOnFirstRelayed(const HostPtr& host,
                                                      asio::any_io_executor ex) {
  auto done = std::make_shared<std::promise<zv::Result<StreamPtr>>>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  Notifiee n;
  n.connected = [weak = std::weak_ptr<Host>(host), ex, done, fired](const ConnectionPtr& c) {
    if (c->limited() && !fired->exchange(true))
      asio::co_spawn(ex, openEcho(weak, c, done), asio::detached);
  };
  host->subscribe(std::move(n));
  return done->get_future();
}

// Open connections of `from` to `to`: direct ones first, relayed ones second.
std::pair<std::vector<ConnectionPtr>, std::vector<ConnectionPtr>> directAndRelayed(const Node& from,
                                                                                   const Node& to) {
  std::pair<std::vector<ConnectionPtr>, std::vector<ConnectionPtr>> out;
  for (auto& c : from.host->connectionsToPeer(to.host->id()))
    if (!c->isClosed()) (c->limited() ? out.second : out.first).push_back(c);
  return out;
}

using zv::test::eventually;

// One relay and two punching machines, each listening on `listen` (addresses with the
// machine's IP left as "IP"). Call reserve() and then connect().
struct Scene {
  Node relayNode, h1, h2;
  PeerId relayId;
  std::vector<Multiaddr> relayAddrs;

  Scene(const Network& net, const std::vector<std::string>& listen)
      : relayNode(net.ns("relay")), h1(net.ns("h1")), h2(net.ns("h2")) {
    auto at = [&](const std::string& ip) {
      std::vector<std::string> out;
      for (auto a : listen) out.push_back(a.replace(a.find("IP"), 2, ip));
      return out;
    };
    relayNode.makeHost(at("203.0.113.10"), false);
    relayNode.onThread([&] {
      relayNode.hop = relay::HopService::start(relayNode.host, {.limit = std::nullopt});
      return true;
    });
    h1.makeHost(at("10.1.0.2"), true);
    h2.makeHost(at("10.2.0.2"), true);
    relayId = relayNode.host->id();
    relayAddrs = relayNode.host->listenAddrs();
  }

  // Both machines reserve on the relay (over its first address) and connect to its other
  // addresses too, so that identify tells each its public address on every transport.
  zv::Status reserve() {
    for (Node* n : {&h1, &h2}) {
      auto r = n->run(n->relayClient->reserve(relayId, relayAddrs, Clock::now() + 20s));
      if (!r) return zv::wrap(r.error(), "reserve");
      for (std::size_t i = 1; i < relayAddrs.size(); ++i) {
        TransportPtr t;
        for (auto& cand : n->host->transports())
          if (cand->canDial(relayAddrs[i])) t = cand;
        if (!t) continue;
        DialOptions o;
        o.expectedPeer = relayId;
        o.deadline = Clock::now() + 20s;
        auto c = n->run(t->dial(relayAddrs[i], o));
        if (!c) return zv::wrap(c.error(), "dial the relay at " + relayAddrs[i].toString());
        n->host->addConnection(*c);
      }
    }
    // Identify on the extra connections runs in the background.
    bool learned = eventually([&] {
      for (Node* n : {&h1, &h2}) {
        std::size_t publicAddrs = 0;
        for (auto& a : n->host->addrs()) publicAddrs += multiaddr::isPublic(a);
        if (publicAddrs < relayAddrs.size()) return false;
      }
      return true;
    });
    if (!learned) return zv::makeError("the machines did not learn their public addresses");
    return {};
  }

  // h2 connects to h1 through the relay; the relayed connection.
  zv::Result<ConnectionPtr> connect() {
    auto circuit = relay::circuitAddr(
        relayAddrs.at(0).encapsulate(*Multiaddr::parse("/p2p/" + relayId.toBase58())),
        h1.host->id());
    std::vector<Multiaddr> via{circuit};
    return h2.run(h2.host->connect(h1.host->id(), via, Clock::now() + 20s));
  }
};

// After the upgrade new streams use the direct connection; the relayed one stays while a
// stream opened on it before the upgrade is in use, and goes once that stream ends.
TEST_F(NetnsHolePunch, TheRelayedConnectionGoesAfterTheUpgradeWithoutCuttingItsStream) {
  Network net("r");
  auto built = net.build();
  ASSERT_TRUE(built) << built.error().text;
  Scene scene(net, {"/ip4/IP/tcp/0"});
  // (references, not a structured binding: clang 14 cannot capture one in a lambda)
  auto& h1 = scene.h1;
  auto& h2 = scene.h2;
  h1.host->setStreamHandler("/test/echo", echo, {.allowLimited = true});
  h2.host->setStreamHandler("/test/echo", echo, {.allowLimited = true});
  auto reserved = scene.reserve();
  ASSERT_TRUE(reserved) << reserved.error().text;
  // h1 (which will start the upgrade) opens a stream on the relayed connection as it comes up.
  auto opened = echoOnFirstRelayed(h1.host, h1.thread.executor());
  auto relayed = scene.connect();
  ASSERT_TRUE(relayed) << relayed.error().text;
  ASSERT_TRUE((*relayed)->limited());
  auto held = opened.get();
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE((*held)->connection()->limited());
  EXPECT_TRUE(h1.run(roundTrip(*held, "before")));

  auto o = h1.waitOutcome(60s);
  ASSERT_TRUE(o) << "no hole-punch outcome";
  ASSERT_TRUE(o->ok) << o->error;
  // h1 may finish before h2 has taken its end of the direct connection.
  ASSERT_TRUE(eventually([&] { return !directAndRelayed(h2, h1).first.empty(); }))
      << "h2 never saw the direct connection";
  // New streams, relayed connections allowed or not, go over the direct connection.
  NewStreamOptions limitedOk{.deadline = Clock::now() + 20s, .allowLimited = true};
  for (bool allow : {false, true}) {
    limitedOk.allowLimited = allow;
    auto fresh = h2.run(h2.host->newStream(h1.host->id(), {"/test/echo"}, limitedOk));
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_FALSE((*fresh)->connection()->limited());
    EXPECT_TRUE(h2.run(roundTrip(*fresh, "direct")));
    (*fresh)->close();
  }

  // Past the grace (2 s by default) the stream in use still holds the relayed connection.
  std::this_thread::sleep_for(dcutr::Options{}.settleGrace + 1s);
  EXPECT_EQ(directAndRelayed(h1, h2).second.size(), 1u);
  EXPECT_EQ(directAndRelayed(h2, h1).second.size(), 1u);
  EXPECT_TRUE(h1.run(roundTrip(*held, "after the upgrade")));

  (*held)->close();
  held->reset();
  EXPECT_TRUE(eventually([&] {
    return directAndRelayed(h1, h2).second.empty() && directAndRelayed(h2, h1).second.empty();
  })) << "the relayed connection stayed open";
  EXPECT_TRUE((*relayed)->isClosed());
  EXPECT_EQ(directAndRelayed(h1, h2).first.size(), 1u);
  EXPECT_EQ(directAndRelayed(h2, h1).first.size(), 1u);
}

// Machines listening on TCP and QUIC punch with both at once. The first direct connection
// wins, the other is closed, and the relayed connection goes: one connection per side.
TEST_F(NetnsHolePunch, MachinesOnTcpAndQuicPunchWithBothAndKeepOneDirectConnection) {
  Network net("d");
  auto built = net.build();
  ASSERT_TRUE(built) << built.error().text;
  Scene scene(net, {"/ip4/IP/tcp/0", "/ip4/IP/udp/0/quic-v1"});
  // (references, not a structured binding: clang 14 cannot capture one in a lambda)
  auto& h1 = scene.h1;
  auto& h2 = scene.h2;
  struct Seen {
    std::mutex mu;
    std::vector<ConnectionPtr> direct;  // h1's direct connections to h2, in order
  };
  auto seen = std::make_shared<Seen>();
  Notifiee n;
  n.connected = [seen, peer = h2.host->id()](const ConnectionPtr& c) {
    std::lock_guard lk(seen->mu);
    if (!c->limited() && c->remotePeer() == peer) seen->direct.push_back(c);
  };
  h1.host->subscribe(n);
  auto reserved = scene.reserve();
  ASSERT_TRUE(reserved) << reserved.error().text;
  auto relayed = scene.connect();
  ASSERT_TRUE(relayed) << relayed.error().text;

  auto o = h1.waitOutcome(60s);
  ASSERT_TRUE(o) << "no hole-punch outcome";
  ASSERT_TRUE(o->ok) << o->error;
  // Dials end after the dial time-out; the surplus goes after the grace on top of it.
  const dcutr::Options defaults;
  std::this_thread::sleep_for(defaults.dialTimeout + defaults.settleGrace);
  EXPECT_TRUE(eventually([&] {
    auto [d1, r1] = directAndRelayed(h1, h2);
    auto [d2, r2] = directAndRelayed(h2, h1);
    return d1.size() == 1 && d2.size() == 1 && r1.empty() && r2.empty();
  })) << "a duplicate or the relayed connection stayed open";

  std::vector<ConnectionPtr> got;
  {
    std::lock_guard lk(seen->mu);
    got = seen->direct;
  }
  std::string cameUp;
  for (auto& c : got)
    cameUp += std::string(cameUp.empty() ? "" : ", ") + c->remoteAddr().toString();
  const auto kept1 = directAndRelayed(h1, h2).first;
  const auto kept2 = directAndRelayed(h2, h1).first;
  ASSERT_EQ(kept1.size(), 1u);
  ASSERT_EQ(kept2.size(), 1u);
  const bool quicWon = quic::isQuicAddr(kept1[0]->remoteAddr());
  std::cout << (quicWon ? "QUIC" : "TCP") << " won after "
            << std::chrono::duration<double, std::milli>(o->elapsed).count()
            << " ms; direct connections that came up at h1: " << cameUp << "\n";
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(kept1[0], got[0]) << "the first direct connection is the one kept";
  EXPECT_EQ(o->via, kept1[0]->remoteAddr());
  EXPECT_EQ(quic::isQuicAddr(kept2[0]->remoteAddr()), quicWon) << "both sides keep the same one";
  EXPECT_EQ(kept1[0]->remoteAddr().valueFor(multiaddr::kIp4).value_or(""), "192.0.2.10");
  bool tcpCame = false, quicCame = false;
  for (auto& c : got) (quic::isQuicAddr(c->remoteAddr()) ? quicCame : tcpCame) = true;
  EXPECT_TRUE(tcpCame && quicCame) << "both transports were to get through: " << cameUp;
}

TEST_F(NetnsHolePunch, AGatewayPortMappingGivesADirectlyDialableAddress) {
  // miniupnpd will not serve a documentation-range external address, so this NAT's WAN
  // also has 11.0.0.10 (still a closed, simulated network).
  Network net("m");
  auto built = net.build("11.0.0.10");
  ASSERT_TRUE(built) << built.error().text;
  Gateway gateway;
  auto started = gateway.start(net.ns("nat1"), "10.1.0.0/24", "11.0.0.10");
  if (!started) GTEST_SKIP() << started.error().text;

  Node h1(net.ns("h1")), relayNode(net.ns("relay"));
  h1.makeHost("/ip4/10.1.0.2/tcp/0", false);
  relayNode.makeHost("/ip4/203.0.113.10/tcp/0", false);
  const uint16_t port =
      static_cast<uint16_t>(std::stoul(*h1.host->listenAddrs().at(0).valueFor(multiaddr::kTcp)));

  // Both protocols in turn; discovery and mapping block, so they run on the namespace's thread.
  for (bool upnp : {true, false}) {
    SCOPED_TRACE(upnp ? "upnp" : "natpmp");
    std::unique_ptr<nat::PortMapper> mapper;
    auto mapped = h1.onThread([&]() -> zv::Result<Multiaddr> {
      zv::Result<std::unique_ptr<nat::PortMapper>> found = zv::makeError("not tried");
      // The daemon may still be starting. The NAT-PMP gateway is named: libnatpmp reads the
      // default route from /proc/net, which shows the process's namespace, not this thread's.
      for (int i = 0; i < 20 && !found; ++i) {
        found = nat::discover({.timeout = std::chrono::milliseconds(4000),
                               .tryUpnp = upnp,
                               .tryNatpmp = !upnp,
                               .natpmpGateway = "10.1.0.1"});
        if (!found) std::this_thread::sleep_for(250ms);
      }
      if (!found) return found.error();
      mapper = std::move(*found);
      auto ext = mapper->externalAddress();
      if (!ext) return ext.error();
      auto m = mapper->add(nat::Proto::kTcp, port, std::chrono::seconds(600));
      if (!m) return m.error();
      std::cout << "port mapping through " << mapper->method() << ": " << *ext << ":"
                << m->externalPort << "\n";
      return *Multiaddr::fromIpPort(*ext, "tcp", m->externalPort);
    });
    ASSERT_TRUE(mapped) << mapped.error().text;
    EXPECT_EQ(mapper->method(), upnp ? "upnp" : "natpmp");
    EXPECT_EQ(mapped->valueFor(multiaddr::kIp4).value_or(""), "11.0.0.10");

    // A host on the public side dials the mapped address straight through the NAT.
    std::vector<Multiaddr> to{*mapped};
    auto c = relayNode.run(relayNode.host->connect(h1.host->id(), to, Clock::now() + 10s));
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_FALSE((*c)->limited());
    relayNode.host->closePeer(h1.host->id());
    h1.onThread([&] {
      EXPECT_TRUE(mapper->remove({nat::Proto::kTcp, port, port, std::chrono::seconds(0)}));
      mapper.reset();
      return true;
    });
  }
}

// DCUtR against js-libp2p. js-libp2p only punches toward public addresses, so this runs in
// a namespace whose one address (11.0.0.1, on a closed, simulated network) counts as public
// for both stacks; there is no NAT, the point is the protocol exchange and the roles: the
// js peer dials through our relay, our listener starts DCUtR, the js peer answers and dials
// as the handshake initiator, and the connection goes direct.
TEST_F(NetnsHolePunch, AJsPeerAnswersOurDcutrAndTheConnectionGoesDirect) {
  if (auto why = zv::interop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  zv::netns::Namespaces names("js");
  auto added = names.add("peer");
  ASSERT_TRUE(added) << added.error().text;
  const std::string ns = names.name("peer");
  ASSERT_TRUE(sh("ip -n " + ns + " link set lo up") &&
              sh("ip -n " + ns + " addr add 11.0.0.1/8 dev lo"));

  Node relayNode(ns), h1(ns);
  relayNode.makeHost("/ip4/11.0.0.1/tcp/0", false);
  relayNode.onThread([&] {
    relayNode.hop = relay::HopService::start(relayNode.host, {.limit = std::nullopt});
    return true;
  });
  h1.makeHost("/ip4/11.0.0.1/tcp/0", true);
  const auto relayAddr = relayNode.host->listenAddrs().at(0).encapsulate(
      *Multiaddr::parse("/p2p/" + relayNode.host->id().toBase58()));
  std::vector<Multiaddr> relayAddrs{relayAddr};
  auto r = h1.run(h1.relayClient->reserve(relayNode.host->id(), relayAddrs, Clock::now() + 20s));
  ASSERT_TRUE(r) << r.error().text;

  auto js = zv::interop::JsPeer::start("relay_peer.mjs",
                                       {R"({"dcutr":true,"listen":["/ip4/11.0.0.1/tcp/0"]})"},
                                       {"ip", "netns", "exec", ns});
  ASSERT_TRUE(js) << js.error().text;
  auto circuit = relay::circuitAddr(relayAddr, h1.host->id()).toString();
  auto dialed = (*js)->call({{"cmd", "dial"}, {"addr", circuit}});
  ASSERT_TRUE(dialed) << dialed.error().text;

  auto o = h1.waitOutcome(30s);
  ASSERT_TRUE(o) << "no hole-punch outcome";
  EXPECT_TRUE(o->ok) << o->error;
  auto direct = (*js)->call({{"cmd", "direct"}, {"peer", h1.host->id().toBase58()}, {"ms", 10000}});
  ASSERT_TRUE(direct) << direct.error().text;
  // The js peer dialed our listener: on our side the direct connection is inbound.
  EXPECT_EQ((*direct)["direction"], "outbound");
  std::cout << "js peer went direct after "
            << std::chrono::duration<double, std::milli>(o->elapsed).count() << " ms\n";
}

// The other way round: a js peer reserved on our relay starts DCUtR when our host reaches it
// through the relay; our host answers the exchange. Our host advertises no
// address in identify (so the js peer cannot skip the protocol with a plain direct dial)
// but shares its listen address in DCUtR.
TEST_F(NetnsHolePunch, OurHostAnswersAJsPeersDcutrAndTheConnectionGoesDirect) {
  if (auto why = zv::interop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  zv::netns::Namespaces names("jr");
  auto added = names.add("peer");
  ASSERT_TRUE(added) << added.error().text;
  const std::string ns = names.name("peer");
  ASSERT_TRUE(sh("ip -n " + ns + " link set lo up") &&
              sh("ip -n " + ns + " addr add 11.0.0.1/8 dev lo"));

  Node relayNode(ns), a(ns);
  relayNode.makeHost("/ip4/11.0.0.1/tcp/0", false);
  relayNode.onThread([&] {
    relayNode.hop = relay::HopService::start(relayNode.host, {.limit = std::nullopt});
    return true;
  });
  a.makeHost("/ip4/11.0.0.1/tcp/0", true, [](dcutr::Options& o, const HostPtr& h) {
    std::weak_ptr<Host> weak = h;
    o.addrSource = [weak] {
      auto host = weak.lock();
      return host ? host->listenAddrs() : std::vector<Multiaddr>{};
    };
  });
  a.host->setAddrFilter([](std::vector<Multiaddr>) { return std::vector<Multiaddr>{}; });
  const auto relayAddr = relayNode.host->listenAddrs().at(0).encapsulate(
      *Multiaddr::parse("/p2p/" + relayNode.host->id().toBase58()));

  nlohmann::json config{
      {"dcutr", true}, {"listen", {"/ip4/11.0.0.1/tcp/0"}}, {"reserveOn", relayAddr.toString()}};
  auto js =
      zv::interop::JsPeer::start("relay_peer.mjs", {config.dump()}, {"ip", "netns", "exec", ns});
  ASSERT_TRUE(js) << js.error().text;
  ASSERT_TRUE((*js)->call({{"cmd", "addrs"}}));
  const PeerId jsId = *PeerId::parse((*js)->peerId());
  std::vector<Multiaddr> via{relay::circuitAddr(relayAddr, jsId)};
  auto c = a.run(a.host->connect(jsId, via, Clock::now() + 20s));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE((*c)->limited());

  auto o = a.waitOutcome(30s);
  ASSERT_TRUE(o) << "no hole-punch outcome";
  EXPECT_TRUE(o->ok) << o->error;
  EXPECT_FALSE(o->initiator);
  // js-libp2p sends no address of its own here and dials us itself (its dial, not ours,
  // becomes the direct connection); what matters is that there is one.
  EXPECT_EQ(a.host->connectedness(jsId), Connectedness::kConnected);
}

}  // namespace
}  // namespace libp2p
