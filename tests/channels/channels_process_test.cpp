// The program's outbound channels against zv-testnet: a machine aims its relay path at a
// listener that holds a relay reservation, connects through the circuit and probes over it;
// its path hosts keep their peer ids across restarts; the conversation the window shows aims
// the channels and its chat lines travel over them, counted on both sides as relayed bytes; the
// channel list shows the active channels, which a channel speed test measures (a whole-peer test
// asked for meanwhile is refused with the channel's name); a bad channel list
// switches the channels off and chat goes on over the listener host; a whole-peer speed test to
// another program ends with both rates over a direct link, and one toward a machine that stops
// answering ends and leaves the measurement free; -natdebug brings the stack's hole-punch lines
// into the run log.
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/http/server.h"
#include "libp2p/crypto/peer_id.h"
#include "p2p/base/key_file.h"
#include "tests/signal/testnet_fixture.h"
#include "tests/support/machine.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace zv::presence {
namespace {

// One run of the program in its own folder; `emptyCircle` starts it without a device
// circle (a machine the dialers of the empty circle list).
class Program {
 public:
  Program(test::ProgramDir& dir, std::vector<std::string> args, bool emptyCircle = false)
      : dir_(dir) {
    if (emptyCircle) test::writeFile(dir_.state() / "listener-dir.json", "{}");
    run_ = std::make_unique<test::Program>(
        dir_.path(), std::move(args),
        std::map<std::string, std::string>{{"HALVIK_STATE_DIR", dir_.state().string()},
                                           {"BROWSER", "true"}});
  }
  bool started() const { return run_->started(); }
  void terminate() { run_->signal(SIGTERM); }
  void signal(int sig) { run_->signal(sig); }
  int wait() { return run_->wait(30s); }
  std::string err() const { return run_->err(); }
  bool said(const std::string& text) const { return err().find(text) != std::string::npos; }
  // The first captured group of the first log line matching `re`.
  std::string find(const std::string& re) const {
    std::smatch m;
    const std::string e = err();
    if (std::regex_search(e, m, std::regex(re)) && m.size() > 1) return m[1];
    return "";
  }
  // Every run-log file's text.
  std::string runLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir_.path() / "logs", ec)) {
      if (f.path().extension() == ".log") all += test::slurp(f.path());
    }
    return all;
  }

 private:
  test::ProgramDir& dir_;
  std::unique_ptr<test::Program> run_;
};

using zv::test::freeLoopbackAddr;
// The JSON answer of a management route; an empty object when there is none.
Json get(const std::string& url) {
  auto r = http::fetch({.url = url, .timeout = 5s});
  if (!r) return Json::object();
  auto j = json::Parse(r->body);
  return j ? *j : Json::object();
}

// The "via" of the line with `text` in the conversation with `peer`; "" while it has none.
std::string sentVia(const std::string& api, const std::string& peer, const std::string& text) {
  for (const auto& l : get(api + "/api/peers/chat?peer=" + peer).value("messages", Json::array())) {
    if (l.value("text", "") == text) return l.value("via", "");
  }
  return "";
}

std::vector<std::string> args(const Testnet& net, std::vector<std::string> more,
                              std::string admin = freeLoopbackAddr()) {
  std::vector<std::string> a = {"-ui",  "webui",        "-adminaddr", admin,
                                "-web", net.url("web"), "-wsport",    "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(ChannelsProgram, TheRelayPathReachesAListedListenerThroughItsCircuitAndProbes) {
  Testnet net({"signal", "web", "relay"});
  ASSERT_TRUE(net.up());
  const std::string relay = net.ready()["relays"][0].get<std::string>();
  const std::string relayId = relay.substr(relay.rfind('/') + 1);
  net.setSwitches({{"relays", Json::array({relay})}});

  // B: a listener in the empty circle with a reservation on the relay.
  test::ProgramDir bDir("chan-b");
  Program b(bDir, args(net, {"-channels", "none"}), /*emptyCircle=*/true);
  ASSERT_TRUE(b.started());
  std::string bPeer;
  ASSERT_TRUE(eventually([&] {
    for (const auto& j : net.journal("signal")) {
      if (!j.contains("req") || j["req"].value("cmd", "") != "register") continue;
      for (const auto& a : j["req"].value("addrs", Json::array())) {
        if (a.get<std::string>().ends_with("/p2p/" + relayId + "/p2p-circuit")) {
          bPeer = j.value("peer", "");
        }
      }
    }
    return !bPeer.empty();
  })) << b.err();

  // A: dials B over the relay path within 30 s.
  test::ProgramDir aDir("chan-a");
  std::string pathId;
  {
    Program a(aDir, args(net, {"-channels", "relay-tcp,lan"}));
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(eventually(
        [&] {
          return a.said("[dialer] latest listener: " + bPeer) &&
                 !a.find(R"(\[dialer\] path relay-tcp connected to listener via (\S+/p2p-circuit))")
                      .empty() &&
                 !a.find(R"(\[probe\] path=relay-tcp/tcp stream=(\S+) round=1 )").empty();
        },
        30s))
        << a.err();
    pathId = a.find(R"(\[dialer\] path relay-tcp\s+host (\S+))");
    EXPECT_FALSE(pathId.empty());
    EXPECT_TRUE(a.said("[zarvane] channels on: 2 paths, signing as "));
    a.terminate();
    EXPECT_EQ(a.wait(), 0) << a.err();
  }
  // A again: the same path peer id.
  {
    Program a(aDir, args(net, {"-channels", "relay-tcp,lan"}));
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(eventually([&] {
      return !a.find(R"(\[dialer\] path relay-tcp\s+host (\S+))").empty();
    })) << a.err();
    EXPECT_EQ(a.find(R"(\[dialer\] path relay-tcp\s+host (\S+))"), pathId);
    a.terminate();
    EXPECT_EQ(a.wait(), 0) << a.err();
  }
  b.terminate();
  EXPECT_EQ(b.wait(), 0) << b.err();
}

TEST(ChannelsProgram, TheShownConversationAimsTheChannelsAndItsLinesTakeTheRelayPath) {
  Testnet net({"signal", "web", "relay"});
  ASSERT_TRUE(net.up());
  const std::string relay = net.ready()["relays"][0].get<std::string>();
  const std::string relayId = relay.substr(relay.rfind('/') + 1);
  net.setSwitches({{"relays", Json::array({relay})}});

  // B lets A chat and holds a reservation on the relay.
  test::ProgramDir aDir("aim-a"), bDir("aim-b");
  const std::string aPeer = test::makeIdentity(aDir.state()),
                    bPeer = test::makeIdentity(bDir.state());
  test::allowChat(bDir.state(), aPeer);
  const std::string bAdmin = freeLoopbackAddr(), bApi = "http://" + bAdmin;
  Program b(bDir, args(net, {"-channels", "none"}, bAdmin), /*emptyCircle=*/true);
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(eventually([&] {
    for (const auto& j : net.journal("signal")) {
      if (j.value("peer", "") != bPeer || !j.contains("req")) continue;
      for (const auto& a : j["req"].value("addrs", Json::array())) {
        if (a.get<std::string>().ends_with("/p2p/" + relayId + "/p2p-circuit")) return true;
      }
    }
    return false;
  })) << b.err();

  const std::string admin = freeLoopbackAddr(), api = "http://" + admin;
  Program a(aDir, args(net, {"-channels", "relay-tcp"}, admin));
  ASSERT_TRUE(a.started());
  // Opening the conversation aims the channels at B; the relay path reaches it.
  ASSERT_TRUE(eventually(
      [&] {
        (void)get(api + "/api/peers/chat?peer=" + bPeer);
        return a.said("[zarvane] channels now aimed at ") &&
               a.said("[dialer] path relay-tcp connected to listener via ");
      },
      30s))
      << a.err();

  const Json sent = get(api + "/api/peers/chat/send?peer=" + bPeer + "&text=over+the+relay");
  ASSERT_EQ(sent.value("sent", false), true) << sent.dump();
  std::string via;
  ASSERT_TRUE(
      eventually([&] { return !(via = sentVia(api, bPeer, "over the relay")).empty(); }, 30s))
      << a.err() << b.err();
  EXPECT_EQ(via.rfind("relayed", 0), 0u) << via;

  // Both sides count the line's bytes as relayed: B read them from A through the relay
  // ("up"), A wrote them over its relay path ("down").
  Json bUsage, aUsage, bActivity;
  EXPECT_TRUE(eventually([&] {
    bUsage = get(bApi + "/api/relayusage");
    return bUsage.value("today_up", 0) > 0;
  })) << bUsage.dump();
  EXPECT_TRUE(eventually([&] {
    aUsage = get(api + "/api/relayusage");
    return aUsage.value("today_down", 0) > 0;
  })) << aUsage.dump();
  EXPECT_TRUE(eventually([&] {
    bActivity = get(bApi + "/api/activity");
    for (const auto& r : bActivity.value("traffic", Json::array())) {
      if (r.value("dialer", "") == aPeer && r.value("channel", "") == "relay" &&
          r.value("up", 0) > 0) {
        return true;
      }
    }
    return false;
  })) << bActivity.dump();

  a.terminate();
  EXPECT_EQ(a.wait(), 0) << a.err();
  b.terminate();
  EXPECT_EQ(b.wait(), 0) << b.err();
}

// The names of the active channels in a channel listing.
std::vector<std::string> activeChannels(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& c : listing.value("channels", Json::array())) {
    if (c.value("active", false)) out.push_back(c.value("name", ""));
  }
  return out;
}

TEST(ChannelsProgram, TheChannelListShowsTheActiveChannelsWhichASpeedTestMeasures) {
  Testnet net({"signal", "web", "relay"});
  ASSERT_TRUE(net.up());
  const std::string relay = net.ready()["relays"][0].get<std::string>();
  const std::string relayId = relay.substr(relay.rfind('/') + 1);
  net.setSwitches({{"relays", Json::array({relay})}});

  test::ProgramDir aDir("list-a"), bDir("list-b");
  const std::string bPeer = test::makeIdentity(bDir.state());
  const std::string bAdmin = freeLoopbackAddr();
  Program b(bDir, args(net, {"-channels", "none"}, bAdmin), /*emptyCircle=*/true);
  ASSERT_TRUE(b.started());
  const std::string admin = freeLoopbackAddr(), api = "http://" + admin;
  Program a(aDir, args(net, {"-channels", "relay-tcp,lan"}, admin));
  ASSERT_TRUE(a.started());

  // Polled with B's id while no window holds a socket, the list aims the channels at B; the
  // relay path reaches it.
  Json listing;
  ASSERT_TRUE(eventually(
      [&] {
        listing = get(api + "/api/peers/channels?peer=" + bPeer);
        return activeChannels(listing) == std::vector<std::string>{"relay-tcp"};
      },
      45s))
      << listing.dump() << a.err();
  EXPECT_EQ(listing["peer"], bPeer);
  EXPECT_EQ(listing["selected"], "relay-tcp");
  EXPECT_EQ(listing["channels"][0].value("relay", ""), relayId);
  EXPECT_EQ(listing["channels"][1]["name"], "lan");

  EXPECT_EQ(get(api + "/api/peers/channels/mode?mode=AUTO"),
            Json({{"error", "unknown mode: AUTO"}}));
  EXPECT_EQ(get(api + "/api/peers/channels/select?name=bogus"),
            Json({{"error", "unknown channel: bogus"}}));
  EXPECT_EQ(get(api + "/api/peers/channels/select?name=relay-tcp"),
            Json({{"picked", "relay-tcp"}, {"selected", "relay-tcp"}, {"ready", true}}));
  EXPECT_TRUE(a.said("[zarvane] channel locked to relay-tcp for both directions (ready=true)"));
  const Json relays = get(api + "/api/peers/relays");
  ASSERT_TRUE(relays["relays"].is_array()) << relays.dump();
  bool inUse = false;
  for (const auto& r : relays["relays"]) {
    if (r.value("peer", "") == relayId) inUse = r.value("in_use", false);
  }
  EXPECT_TRUE(inUse) << relays.dump();
  // The channel speed test: started for 2 s each way (no rate yet), then kept while the
  // channel runs over the same connection; the channel shows its measured rate.
  const std::string test = api + "/api/peers/speedtest/channel?peer=" + bPeer + "&path=relay-tcp";
  EXPECT_EQ(get(api + "/api/peers/speedtest/channel?peer=" + bPeer),
            Json({{"error", "unknown channel: "}}));
  EXPECT_EQ(get(api + "/api/peers/speedtest/channel?peer=" + relayId + "&path=relay-tcp"),
            Json({{"error", "the channels are aimed at another conversation"}}));
  EXPECT_EQ(get(test), Json({{"started", true}, {"path", "relay-tcp"}, {"seconds", 2}})) << a.err();
  // While the channel test holds the measurement, a whole-peer test is refused with its name;
  // a refused start changes nothing of the (empty) run.
  const std::string whole = api + "/api/peers/speedtest";
  EXPECT_EQ(get(whole + "?do=start&peer=" + bPeer),
            Json({{"error",
                   "something else is measuring right now (channel:relay-tcp); try again in a "
                   "moment"}}));
  EXPECT_EQ(get(whole), Json({{"peer", ""}, {"phase", ""}, {"up", 0}, {"down", 0}, {"moved", 0}}));
  Json kept;
  ASSERT_TRUE(eventually(
      [&] {
        kept = get(test);
        return kept.value("kept", false);
      },
      30s))
      << kept.dump() << a.err();
  EXPECT_EQ(kept["path"], "relay-tcp");
  EXPECT_TRUE(a.said("[speedtest] relay-tcp measured on connect to ")) << a.err();
  const Json measured = get(api + "/api/peers/channels?peer=" + bPeer);
  EXPECT_GT(measured["channels"][0].value("up", 0.0), 0.0) << measured.dump();
  EXPECT_EQ(get(api + "/api/peers/speedtest/notes"), Json({{"notes", Json::object()}}));
  // The channel test gave the measurement back: a whole-peer test now starts, and ends.
  Json run;
  ASSERT_TRUE(eventually([&] {
    run = get(whole + "?do=start&peer=" + bPeer);
    return run.value("phase", "") == "up";
  })) << run.dump()
      << a.err();
  EXPECT_EQ(run.value("peer", ""), bPeer);
  ASSERT_TRUE(eventually(
      [&] {
        run = get(whole);
        return run.value("phase", "") == "done" || run.value("phase", "") == "error";
      },
      60s))
      << run.dump() << a.err();

  EXPECT_EQ(get(api + "/api/peers/channels?peer=nonsense"),
            Json({{"error", "that machine id is not readable"}}));
  // Without a peer the list aims at no one.
  EXPECT_EQ(get(api + "/api/peers/channels")["peer"], "");

  // B runs without channels: its routes say so.
  EXPECT_EQ(get("http://" + bAdmin + "/api/peers/channels?peer=" + bPeer),
            Json({{"off", true}, {"channels", Json::array()}}));
  EXPECT_EQ(get("http://" + bAdmin + "/api/peers/relays"), Json::array());
  EXPECT_EQ(get("http://" + bAdmin + "/api/peers/channels/mode?mode=relay"),
            Json({{"error", "no channel engine is running"}}));
  a.terminate();
  EXPECT_EQ(a.wait(), 0) << a.err();
  b.terminate();
  EXPECT_EQ(b.wait(), 0) << b.err();
}

TEST(ChannelsProgram, AnUnknownChannelNameSwitchesTheChannelsOffAndChatGoesOnOverTheHost) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  test::ProgramDir dir("chan-bogus"), bDir("chan-bogus-b");
  const std::string aPeer = test::makeIdentity(dir.state()),
                    bPeer = test::makeIdentity(bDir.state());
  test::allowChat(bDir.state(), aPeer);
  Program b(bDir, args(net, {"-channels", "none"}), /*emptyCircle=*/true);
  ASSERT_TRUE(b.started());
  const std::string admin = freeLoopbackAddr(), api = "http://" + admin;
  Program a(dir, args(net, {"-channels", "lan,bogus"}, admin));
  ASSERT_TRUE(a.started());
  ASSERT_TRUE(eventually([&] {
    return a.said(
        "[zarvane] channels off: cannot create \"bogus\" path host: unknown path \"bogus\" "
        "(valid: relay-wss, relay-tcp, relay-udp, nat-wss, nat, lan; aliases: relay, "
        "holepunch)");
  })) << a.err();
  // The listener itself runs on: it registers with the signal, and a chat line reaches B over
  // the listener host.
  EXPECT_TRUE(eventually([&] { return !net.signalRequests("register").empty(); })) << a.err();
  Json sent;
  ASSERT_TRUE(eventually([&] {
    sent = get(api + "/api/peers/chat/send?peer=" + bPeer + "&text=no+channels");
    return sent.value("sent", false);
  })) << sent.dump();
  std::string via;
  ASSERT_TRUE(eventually([&] { return !(via = sentVia(api, bPeer, "no channels")).empty(); }, 30s))
      << a.err() << b.err();
  // No channel engine runs, so the line went over the listener host (directly, or through
  // the signal's circuit when the host's dial picked it).
  EXPECT_FALSE(a.said("[zarvane] channels on:"));
  a.terminate();
  EXPECT_EQ(a.wait(), 0) << a.err();
  b.terminate();
  EXPECT_EQ(b.wait(), 0) << b.err();
}

// A measures the whole way to B, a second program that grants it nothing for measuring: done
// with both rates, over a direct connection that the link facts describe. Then B is stopped
// (SIGSTOP) in the middle of a second test: that test ends with an outcome within its time limit
// and a new one can start.
TEST(ChannelsProgram, ASpeedTestToAnotherProgramEndsAndFreesTheMeasurementEvenWhenItStops) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  test::ProgramDir aDir("stop-a"), bDir("stop-b");
  const std::string aPeer = test::makeIdentity(aDir.state()),
                    bPeer = test::makeIdentity(bDir.state());
  auto registered = [&](const std::string& peer) {
    for (const auto& j : net.journal("signal")) {
      if (j.value("peer", "") == peer && j.contains("req") &&
          j["req"].value("cmd", "") == "register") {
        return true;
      }
    }
    return false;
  };
  // B lets A chat only: a chat line first puts a direct connection up (a dial that may use
  // relays can land on the signal's own limited circuit, which cuts a long stream).
  test::allowChat(bDir.state(), aPeer);
  Program b(bDir, args(net, {"-channels", "none"}), /*emptyCircle=*/true);
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(eventually([&] { return registered(bPeer); })) << b.err();
  const std::string admin = freeLoopbackAddr(), api = "http://" + admin;
  const std::string base = api + "/api/peers/";
  Program a(aDir, args(net, {"-channels", "none"}, admin));
  ASSERT_TRUE(a.started());
  // A asks the signal where B is: it must be registered itself first.
  ASSERT_TRUE(eventually([&] { return registered(aPeer); })) << a.err();
  Json sent;
  ASSERT_TRUE(eventually([&] {
    sent = get(api + "/api/peers/chat/send?peer=" + bPeer + "&text=hello");
    return sent.value("sent", false);
  })) << sent.dump();
  ASSERT_TRUE(eventually([&] { return sentVia(api, bPeer, "hello") == "direct"; }, 30s)) << a.err();
  auto outcome = [&](Json& run, std::chrono::seconds limit) {
    return eventually(
        [&] {
          run = get(base + "speedtest");
          const std::string phase = run.value("phase", "");
          return phase == "done" || phase == "error";
        },
        limit);
  };

  Json started;
  ASSERT_TRUE(eventually([&] {
    started = get(base + "speedtest?do=start&peer=" + bPeer);
    return started.value("phase", "") == "up";
  })) << started.dump()
      << a.err();
  EXPECT_EQ(get(base + "speedtest?do=start&peer=" + bPeer).value("error", ""),
            "a speed test is already running");
  Json run;
  ASSERT_TRUE(outcome(run, 60s)) << run.dump() << a.err();
  EXPECT_EQ(run.value("phase", ""), "done") << run.dump() << a.err();
  EXPECT_GT(run.value("up", 0.0), 0) << run.dump();
  EXPECT_GT(run.value("down", 0.0), 0) << run.dump();
  EXPECT_EQ(run.value("kind", ""), "direct") << run.dump();
  const Json link = get(base + "link?peer=" + bPeer);
  ASSERT_FALSE(link.value("conns", Json::array()).empty()) << link.dump();
  EXPECT_EQ(link["conns"][0].value("kind", ""), "direct") << link.dump();
  const std::string transport = link["conns"][0].value("transport", "");
  EXPECT_TRUE(transport == "tcp" || transport == "quic-v1") << link.dump();

  // Stopped once bytes are moving.
  started = get(base + "speedtest?do=start&peer=" + bPeer);
  ASSERT_EQ(started.value("phase", ""), "up") << started.dump();
  ASSERT_TRUE(eventually(
      [&] {
        run = get(base + "speedtest");
        return run.value("moved", 0) > 0 || run.value("phase", "") != "up";
      },
      20s))
      << run.dump() << a.err();
  b.signal(SIGSTOP);
  ASSERT_TRUE(outcome(run, 90s)) << run.dump() << a.err();
  const Json again = get(base + "speedtest?do=start&peer=" + bPeer);
  EXPECT_EQ(again.value("phase", ""), "up") << again.dump();
  EXPECT_FALSE(again.contains("error")) << again.dump();

  b.signal(SIGCONT);
  a.terminate();
  EXPECT_EQ(a.wait(), 0) << a.err();
  b.terminate();
  EXPECT_EQ(b.wait(), 0) << b.err();
}

// The relay id of every "[dialer] path relay-tcp connected to listener via" line, in order.
std::vector<std::string> relayTcpHops(const std::string& log) {
  std::vector<std::string> out;
  static const std::regex re(
      R"(\[dialer\] path relay-tcp connected to listener via \S*/p2p/(\w+)/p2p-circuit)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Two relays, equally near at first. Once A's relay path runs through one of them, that one
// answers late: B, renewing its short reservations every pass, measures the longer round trip
// and reports it to the signal; A reads it in its next listing and moves the path to the other
// relay, whose score is now far below the current one / 1.3. When the first relay then becomes
// the nearer one, the path does not move back at once. (That it may again after 300 s is held
// by the unit tests: the program has no setting for that interval.)
TEST(ChannelsProgram, TheRelayPathMovesToAClearlyNearerRelay) {
  Testnet net({"signal", "web", "relay", "--relay-count", "2", "--reservation-ttl", "125"});
  ASSERT_TRUE(net.up());
  std::vector<std::string> relays;
  for (const auto& a : net.ready()["relays"]) {
    const std::string s = a.get<std::string>(), id = s.substr(s.rfind('/') + 1);
    if (std::find(relays.begin(), relays.end(), id) == relays.end()) relays.push_back(id);
  }
  ASSERT_EQ(relays.size(), 2u) << net.ready().dump();
  // A round trip on loopback may measure 0 ms, which gives no score: both relays answer a
  // little late from the start.
  net.setSwitches({{"relay_delay_ms", {{relays[0], 20}, {relays[1], 20}}}});

  test::ProgramDir aDir("move-a"), bDir("move-b");
  Program b(bDir, args(net, {"-channels", "none"}), /*emptyCircle=*/true);
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(eventually([&] {
    return b.said("[listener] relay reservation on " + relays[0] + " ok") &&
           b.said("[listener] relay reservation on " + relays[1] + " ok");
  })) << b.err();
  Program a(aDir, args(net, {"-channels", "relay-tcp"}));
  ASSERT_TRUE(a.started());
  std::vector<std::string> hops;
  ASSERT_TRUE(eventually([&] { return !(hops = relayTcpHops(a.err())).empty(); }, 45s)) << a.err();
  const std::string first = hops.front();
  const std::string other = first == relays[0] ? relays[1] : relays[0];
  net.setSwitches({{"relay_delay_ms", {{first, 400}, {other, 20}}}});

  ASSERT_TRUE(eventually(
      [&] {
        hops = relayTcpHops(a.err());
        return a.said("[dialer] path relay-tcp is on relay ") && hops.size() >= 2;
      },
      120s))
      << a.err() << b.err();
  EXPECT_EQ(hops.back(), other) << a.err();
  const std::string moved = a.find(R"((\[dialer\] path relay-tcp is on relay .*))");
  EXPECT_NE(moved.find("is nearer"), std::string::npos) << moved;
  EXPECT_NE(moved.find("reconnecting through it"), std::string::npos) << moved;

  // Now the first relay is the clearly nearer one, but the path moved just now: once B has
  // reported the new round trips, a listing and a maintenance pass later it stays put.
  net.setSwitches({{"relay_delay_ms", {{first, 20}, {other, 400}}}});
  const std::regex slowOther(R"(\[listener\] relay reservation on )" + other +
                             R"( ok \([^,]*, [4-9]\d\d ms)");
  ASSERT_TRUE(eventually([&] { return std::regex_search(b.err(), slowOther); }, 60s)) << b.err();
  std::this_thread::sleep_for(45s);
  EXPECT_EQ(relayTcpHops(a.err()).size(), 2u) << a.err();
  a.terminate();
  EXPECT_EQ(a.wait(), 0) << a.err();
  b.terminate();
  EXPECT_EQ(b.wait(), 0) << b.err();
}

TEST(ChannelsProgram, HolePunchDetailReachesTheRunLogWithNatDebug) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  test::ProgramDir dir("chan-natdebug");
  Program a(dir, args(net, {"-natdebug"}));
  ASSERT_TRUE(a.started());
  // The listener host's and the nat path's hole-punching services say why they wait.
  ASSERT_TRUE(eventually([&] {
    return a.runLog().find("[p2p/p2p-holepunch] dcutr: no public address to share yet") !=
           std::string::npos;
  })) << a.err();
  a.terminate();
  EXPECT_EQ(a.wait(), 0) << a.err();

  // Without the switch the same run says nothing of it.
  test::ProgramDir quietDir("chan-quiet");
  Program quiet(quietDir, args(net, {}));
  ASSERT_TRUE(quiet.started());
  ASSERT_TRUE(eventually([&] { return quiet.said("[zarvane] channels on: 4 paths"); }))
      << quiet.err();
  EXPECT_FALSE(quiet.said("[p2p/p2p-holepunch]"));
  quiet.terminate();
  EXPECT_EQ(quiet.wait(), 0) << quiet.err();
}

}  // namespace
}  // namespace zv::presence
