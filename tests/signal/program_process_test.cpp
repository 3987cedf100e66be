// The program itself against zv-testnet: a browser-mode run registers through the signal
// with a circuit address, shows its reservations on "/api/relays", and says goodbye exactly
// once when terminated.
#include <signal.h>

#include <cstring>
#include <map>
#include <regex>

#include "client/measure/measure_handlers.h"
#include "core/http/server.h"
#include "core/room/room.h"
#include "libp2p/relay/client.h"
#include "libp2p/testing/runner.h"
#include "p2p/speedwire/speedwire.h"
#include "tests/signal/testnet_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace zv::presence {
namespace {

// One run of the program in its own scratch folder (its state there, no browser opened),
// output captured, killed at the end.
class Program {
 public:
  // `prefs` (when not empty) is the settings file the run finds in its state folder.
  explicit Program(std::vector<std::string> args, std::string prefs = "")
      : seeded_(seed(dir_, prefs)),
        run_(dir_.path(), std::move(args),
             {{"HALVIK_STATE_DIR", dir_.state().string()}, {"BROWSER", "true"}}) {}
  bool started() const { return run_.started(); }
  void terminate() { run_.signal(SIGTERM); }
  int wait() { return run_.wait(30s); }
  int waitWithin(std::chrono::milliseconds limit) { return run_.wait(limit); }
  std::string err() const { return run_.err(); }

 private:
  static bool seed(const test::ProgramDir& dir, const std::string& prefs) {
    if (!prefs.empty()) test::writeFile(dir.state() / "listener-dir.json", prefs);
    return true;
  }
  test::ProgramDir dir_{"signal-prog"};
  bool seeded_;
  test::Program run_;
};

using zv::test::freeLoopbackAddr;
bool hasCircuitAddr(const Json& req) {
  for (const auto& a : req.value("addrs", Json::array())) {
    if (a.get<std::string>().ends_with("/p2p-circuit")) return true;
  }
  return false;
}

TEST(SignalProgram, RegistersWithACircuitAddressAndSaysGoodbyeOnceOnTerminate) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  const std::string admin = freeLoopbackAddr();
  // The machine name the owner saved is the one registrations carry.
  Program p({"-ui", "webui", "-adminaddr", admin, "-web", net.url("web"), "-wsport", "0"},
            R"({"room": "mfrggzdfmztwq2lknnwg23tpobyxe43u", "server_name": "box1"})");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : net.signalRequests("register")) {
      if (hasCircuitAddr(r)) return true;
    }
    return false;
  })) << p.err();
  Json reg;
  for (const auto& r : net.signalRequests("register")) {
    if (hasCircuitAddr(r)) reg = r;
  }
  EXPECT_EQ(reg["app"], "zarvane");
  for (const auto& a : reg["addrs"]) {
    const auto text = a.get<std::string>();
    if (!text.ends_with("/p2p-circuit")) continue;
    // The relay is named once, however the signal's own addresses were written.
    const auto first = text.find("/p2p/");
    EXPECT_EQ(text.find("/p2p/", first + 1), std::string::npos) << text;
  }
  EXPECT_EQ(reg.value("room", ""), room::ID("mfrggzdfmztwq2lknnwg23tpobyxe43u"));
  EXPECT_EQ(reg["hostname"], "box1");
  EXPECT_EQ(reg["os"], "Linux (amd64)");
  const std::string signalId = net.ready()["peer"].get<std::string>();
  EXPECT_NE(p.err().find("[listener] signal discovered via " + net.url("web")), std::string::npos);
  EXPECT_NE(p.err().find("[listener] relay reservation on " + signalId + " ok (no region, "),
            std::string::npos);

  // The reservation on the signal shows in the relay listing.
  http::ClientRequest req;
  req.url = "http://" + admin + "/api/relays";
  req.timeout = test::kRequestRoom;
  auto relays = http::fetch(req);
  ASSERT_TRUE(relays);
  auto body = json::Parse(relays->body);
  ASSERT_TRUE(body) << relays->body;
  ASSERT_EQ((*body)["relays"].size(), 1u) << relays->body;
  EXPECT_EQ((*body)["relays"][0]["peer"], signalId);

  p.terminate();
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(net.signalRequests("unregister").size(), 1u);
}

Json getJSON(const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.timeout = test::kRequestRoom;
  auto r = http::fetch(req);
  if (!r) return Json();
  auto j = json::Parse(r->body);
  return j ? *j : Json();
}

// Dials a peer through a circuit address and runs the sized speed test upload, the way a
// second machine reaches a listener behind a relay.
Result<std::chrono::nanoseconds> speedTestThroughCircuit(const std::string& peer,
                                                         const std::string& circuit) {
  libp2p::test::Runner pool(1);
  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto host = libp2p::Host::create(pool.executor(), std::move(opts)).value();
  auto relay = libp2p::relay::Client::attach(host);
  auto task = [](libp2p::HostPtr h, std::string peer,
                 std::string circuit) -> libp2p::Task<Result<std::chrono::nanoseconds>> {
    const auto id = libp2p::PeerId::parse(peer).value();
    const auto deadline = libp2p::Clock::now() + 20s;
    std::vector<libp2p::Multiaddr> addrs;
    addrs.push_back(libp2p::Multiaddr::parse(circuit).value());
    h->peerStore().addAddrs(id, addrs, libp2p::kTempAddrTTL);
    std::vector<std::string> protos;
    protos.emplace_back(measure::kSpeedTestSized);
    libp2p::NewStreamOptions o;
    o.deadline = deadline;
    o.allowLimited = true;
    auto s = co_await h->newStream(id, std::move(protos), o);
    if (!s) co_return s.error();
    auto took = co_await speedwire::runUpload(**s, 32 * 1024, nullptr);
    (*s)->close();
    co_return took;
  };
  auto got = pool.run(task(host, peer, circuit));
  host->close();
  pool.stop();
  return got;
}

TEST(SignalProgram, ReservesOnANamedRelayAndIsReachableThroughItsCircuit) {
  Testnet net({"signal", "web", "relay"});
  ASSERT_TRUE(net.up());
  const std::string relay = net.ready()["relays"][0].get<std::string>();
  const std::string relayId = relay.substr(relay.rfind('/') + 1);
  net.setSwitches({{"relays", Json::array({relay})}});
  const std::string admin = freeLoopbackAddr();
  Program p({"-ui", "webui", "-adminaddr", admin, "-web", net.url("web"), "-wsport", "0"});
  ASSERT_TRUE(p.started());
  std::string circuit, peer;
  ASSERT_TRUE(eventually([&] {
    for (const auto& j : net.journal("signal")) {
      if (!j.contains("req") || j["req"].value("cmd", "") != "register") continue;
      for (const auto& a : j["req"].value("addrs", Json::array())) {
        const auto text = a.get<std::string>();
        if (text.ends_with("/p2p/" + relayId + "/p2p-circuit")) {
          circuit = text;
          peer = j.value("peer", "");
        }
      }
    }
    return !circuit.empty();
  })) << p.err();
  EXPECT_NE(p.err().find("[listener] the signal names 1 relay(s) for reservations"),
            std::string::npos);
  const Json rows = getJSON("http://" + admin + "/api/relays");
  ASSERT_EQ(rows["relays"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["relays"][0]["peer"], relayId);

  auto took = speedTestThroughCircuit(peer, circuit);
  EXPECT_TRUE(took) << (took ? "" : took.error().text) << "\n" << p.err();

  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

// A second machine (a host in the test answering the measurement protocols) is connected to
// the program; the program measures the way to it, up then down, and describes the link.
TEST(SignalProgram, MeasuresTheWholeWayToAConnectedPeerAndDescribesTheLink) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  const std::string admin = freeLoopbackAddr();
  Program p({"-ui", "webui", "-adminaddr", admin, "-web", net.url("web"), "-wsport", "0"});
  ASSERT_TRUE(p.started());
  const std::regex listenLine(R"(\[listener\] addr: (/ip4/127\.0\.0\.1/tcp/[0-9]+)/p2p/(\w+))");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = p.err();
    return std::regex_search(log, m, listenLine);
  })) << p.err();
  const auto programId = libp2p::PeerId::parse(m[2].str()).value();
  const auto programAddr = libp2p::Multiaddr::parse(m[1].str()).value();

  // The answers run on the pool's threads: the state they share outlives them.
  measure::measureAnswerer answerer;
  libp2p::test::Runner pool(2);
  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto peer = libp2p::Host::create(pool.executor(), std::move(opts)).value();
  measure::registerMeasureHandlers(*peer, answerer);
  auto connected = pool.run(peer->connect(programId, {programAddr}, libp2p::Clock::now() + 10s));
  ASSERT_TRUE(connected) << connected.error().text;
  const std::string peerId = peer->id().toBase58();
  const std::string base = "http://" + admin + "/api/peers/";

  Json started = getJSON(base + "speedtest?do=start&peer=" + peerId + "&peername=B");
  EXPECT_EQ(started["phase"], "up") << started.dump();
  EXPECT_EQ(started["peer_name"], "B") << started.dump();
  // Each direction takes 6 s: the first run is still going.
  EXPECT_EQ(getJSON(base + "speedtest?do=start&peer=" + peerId)["error"],
            "a speed test is already running");
  EXPECT_EQ(getJSON(base + "speedtest?do=start&peer=nonsense")["error"],
            "that machine id is not readable");
  Json run;
  ASSERT_TRUE(eventually(
      [&] {
        run = getJSON(base + "speedtest");
        return run.value("phase", "") == "done" || run.value("phase", "") == "error";
      },
      40s))
      << run.dump();
  EXPECT_EQ(run["phase"], "done") << run.dump();
  EXPECT_GT(run.value("up", 0.0), 0) << run.dump();
  EXPECT_GT(run.value("down", 0.0), 0) << run.dump();
  EXPECT_EQ(run["kind"], "direct") << run.dump();
  EXPECT_NE(p.err().find("[speedtest] " + peerId.substr(peerId.size() - 10) + ": "),
            std::string::npos);

  Json link = getJSON(base + "link?peer=" + peerId);
  ASSERT_EQ(link["conns"].size(), 1u) << link.dump();
  EXPECT_EQ(link["conns"][0]["kind"], "direct") << link.dump();
  EXPECT_EQ(link["conns"][0]["transport"], "tcp") << link.dump();
  EXPECT_EQ(link["peer"], peerId);

  peer->close();
  pool.finish();
  p.terminate();
  EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST(SignalProgram, MeasuresTheLegToItsRelayAndReportsItInTheNextRegistration) {
  Testnet net({"signal", "web", "relay"});
  ASSERT_TRUE(net.up());
  const std::string relay = net.ready()["relays"][0].get<std::string>();
  const std::string relayId = relay.substr(relay.rfind('/') + 1);
  net.setSwitches({{"relays", Json::array({relay})}});
  const std::string admin = freeLoopbackAddr();
  Program p({"-ui", "webui", "-adminaddr", admin, "-web", net.url("web"), "-wsport", "0"});
  ASSERT_TRUE(p.started());
  Json early;
  ASSERT_TRUE(eventually([&] {
    early = getJSON("http://" + admin + "/api/peers/relaylegs?measure=1");
    return early.is_object();
  })) << p.err();
  EXPECT_EQ(early.value("measuring", false), true) << early.dump();

  // The first pass comes 25 s after the start; the registration after it carries the leg.
  double up = 0;
  auto registeredLeg = [&] {
    for (const auto& j : net.journal("signal")) {
      if (!j.contains("req") || j["req"].value("cmd", "") != "register") continue;
      const auto& req = j["req"];
      if (req.contains("relay_leg") && req["relay_leg"].contains(relayId))
        up = req["relay_leg"][relayId].value("up", 0.0);
    }
    return up > 0;
  };
  ASSERT_TRUE(eventually(registeredLeg) || eventually(registeredLeg)) << p.err();
  EXPECT_NE(p.err().find("[listener] relay leg " + relayId + " measured "), std::string::npos);

  // The relay announces loopback addresses only: the other wires have nothing to probe.
  const Json legs = getJSON("http://" + admin + "/api/peers/relaylegs");
  ASSERT_EQ(legs["legs"].size(), 1u) << legs.dump();
  const Json& wires = legs["legs"][0]["wires"];
  EXPECT_EQ(wires["tcp"].value("ordinary", false), true) << legs.dump();
  EXPECT_EQ(wires["wss"].value("none", false), true) << legs.dump();
  EXPECT_FALSE(wires["wss"].contains("err")) << legs.dump();
  EXPECT_EQ(legs["measuring"], false);

  p.terminate();
  EXPECT_EQ(p.wait(), 0);
}

// Shutdown stops and joins every background task: with the signal loop registered through a
// relay and the relay-leg measurement kicked, a terminate ends the program promptly and
// cleanly, and no task is reported still running.
TEST(SignalProgram, TerminateJoinsEveryBackgroundTaskAndExitsPromptly) {
  Testnet net({"signal", "web", "relay"});
  ASSERT_TRUE(net.up());
  const std::string relay = net.ready()["relays"][0].get<std::string>();
  net.setSwitches({{"relays", Json::array({relay})}});
  const std::string admin = freeLoopbackAddr();
  // The machine name the owner saved is the one registrations carry.
  Program p({"-ui", "webui", "-adminaddr", admin, "-web", net.url("web"), "-wsport", "0"},
            R"({"room": "mfrggzdfmztwq2lknnwg23tpobyxe43u", "server_name": "box1"})");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : net.signalRequests("register")) {
      if (hasCircuitAddr(r)) return true;
    }
    return false;
  })) << p.err();
  const Json kicked = getJSON("http://" + admin + "/api/peers/relaylegs?measure=1");
  ASSERT_EQ(kicked.value("measuring", false), true) << kicked.dump();

  // Every task joining within its limit is what "did not stop" tells; the wait for the exit
  // itself leaves room for a slow (sanitized, loaded) teardown and still catches a hang.
  p.terminate();
  EXPECT_EQ(p.waitWithin(10s), 0) << p.err();
  EXPECT_EQ(p.err().find("did not stop"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("[listener] stopping: terminated"), std::string::npos) << p.err();
}

TEST(SignalProgram, ARunThatNeverReachedTheSignalSendsNoGoodbye) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  const std::string admin = freeLoopbackAddr();
  // A web address where nothing answers: discovery never succeeds.
  Program p({"-ui", "webui", "-adminaddr", admin, "-web", "http://" + freeLoopbackAddr(), "-wsport",
             "0"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually(
      [&] { return p.err().find("[listener] signal discovery failed: ") != std::string::npos; }));
  p.terminate();
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(net.signalRequests("unregister").empty());
  EXPECT_TRUE(net.signalRequests("register").empty());
}

}  // namespace
}  // namespace zv::presence
