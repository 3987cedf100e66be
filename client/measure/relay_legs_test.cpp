/*
 * Tests the relay-leg pieces without a real network: the schedule, the kick channel, address
 * sorting, probe setup, single passes, the whole task and the JSON rows. A scripted set of deps
 * stands in for the listener and records its stores and log lines in order, so a test can compare
 * the exact sequence a pass produced. A scripted waiter replaces real waiting and ends the task by
 * cancelling its context when the script runs out. Coroutines run on a private io_context that is
 * driven until the work is done, or for a short time where a measurement must be abandoned
 * halfway.
 */
#include "client/measure/relay_legs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "core/json/gojson.h"
#include "p2p/speedwire/memory_stream.h"

namespace zv::measure {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

libp2p::Multiaddr ma(std::string_view t) { return libp2p::Multiaddr::parse(t).value(); }

HeldRelay relay(std::string id, std::vector<std::string_view> addrs = {}) {
  HeldRelay r;
  r.idText = std::move(id);
  for (auto a : addrs) r.addrs.push_back(ma(a));
  return r;
}

// A scripted listener: ordinary legs and probes answer from tables, stores and log lines
// are recorded. An ordinary leg with the address "hang" never finishes.
struct FakeDeps : RelayLegDeps {
  std::vector<HeldRelay> relays;
  std::set<std::string> carrying;
  std::map<std::string, Result<OrdinaryLeg>> ordinary;
  std::map<std::string, Result<LegSpeeds>> probes;  // by wire
  std::vector<std::string> lines, stores;
  // Optional: when set, measureOrdinary notes who holds the gate at that moment, which cannot be
  // seen once the pass has returned.
  measureGate* gate = nullptr;
  std::string gateDuringMeasure;

  std::vector<HeldRelay> heldRelays() override { return relays; }
  bool carryingFor(const HeldRelay& r) override { return carrying.contains(r.idText); }
  libp2p::Task<Result<OrdinaryLeg>> measureOrdinary(const HeldRelay& r) override {
    if (gate) gateDuringMeasure = gate->holder();
    auto it = ordinary.find(r.idText);
    // A relay without an entry refuses the test, so a test gets a failing ordinary leg by
    // scripting nothing.
    if (it == ordinary.end()) co_return makeError(Errc::kUnsupported, "protocol not supported");
    if (it->second && it->second->remoteAddr == "hang") {
      // The hour keeps the coroutine suspended for longer than the test lets its io_context run.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return it->second;
  }
  libp2p::Task<Result<LegSpeeds>> measureOver(const HeldRelay& r, std::string_view wire) override {
    // Records the request itself; the outcome is recorded separately by setLegProbe. One probed
    // wire therefore gives two entries, "probe" and then "store".
    stores.push_back(fmt::format("probe {} {}", r.idText, wire));
    auto it = probes.find(std::string(wire));
    // An unscripted wire answers that the relay has no address of that kind, which a pass stores
    // but does not log.
    co_return it == probes.end() ? Result<LegSpeeds>(errNoWireAddr()) : it->second;
  }
  void setLeg(const HeldRelay& r, double up, double down) override {
    stores.push_back(fmt::format("leg {} {} {}", r.idText, up, down));
  }
  void setLegVia(const HeldRelay& r, std::string_view kind) override {
    stores.push_back(fmt::format("via {} {}", r.idText, kind));
  }
  void setLegProbe(const HeldRelay& r, std::string_view wire, std::string err, double up,
                   double down) override {
    stores.push_back(fmt::format("store {} {} [{}] {} {}", r.idText, wire, err, up, down));
  }
  void log(std::string_view line) override { lines.emplace_back(line); }
};

OrdinaryLeg leg(std::string addr, double up, double down) { return {std::move(addr), {up, down}}; }

void runTask(libp2p::Task<void> t) {
  asio::io_context ioc;
  asio::co_spawn(ioc, std::move(t), asio::detached);
  ioc.run();
}

template <class T>
T runTask(libp2p::Task<T> t) {
  asio::io_context ioc;
  // The optional lets T be a type without a default constructor. It is read after run() returns,
  // so the task must have finished without throwing.
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> libp2p::Task<void> { out = co_await std::move(t); }, asio::detached);
  ioc.run();
  return std::move(*out);
}

TEST(LegSchedule, EmptyPassesBackOffToTwentyOneMinutesAndAResultResetsIt) {
  LegSchedule s;
  std::vector<int> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(static_cast<int>(s.afterPass(0, 0).count()));
  // The eighth wait repeats 1280 because doubling stops once the back-off is at or above 900 s.
  EXPECT_EQ(waits, (std::vector<int>{20, 40, 80, 160, 320, 640, 1280, 1280}));
  EXPECT_EQ(s.afterPass(1, 0), seconds(900));
  // The result just before reset the back-off, so this empty pass waits 20 s, not another 1280 s.
  EXPECT_EQ(s.afterPass(0, 0), seconds(20));
  struct Case {
    int measured, skipped;
    int want;
  } cases[] = {{0, 1, 20}, {1, 1, 20}, {2, 0, 900}};
  // Each case starts from a back-off of 80 s, so a 20 s answer can come only from the cap for
  // skipped relays: it cuts 80 to 20 in the first case and 900 to 20 in the second.
  for (auto c : cases) {
    LegSchedule fresh;
    fresh.afterPass(0, 0), fresh.afterPass(0, 0);  // back-off now 80 s
    EXPECT_EQ(fresh.afterPass(c.measured, c.skipped).count(), c.want) << c.measured << c.skipped;
  }
}

TEST(LegKick, HoldsOneSignalHoweverManyAreSent) {
  LegKick k;
  EXPECT_FALSE(k.take());
  k.kick();
  k.kick();
  EXPECT_TRUE(k.take());
  EXPECT_FALSE(k.take());
}

TEST(LegWires, ClassifiesAddressesAndKeepsOnlyDialableOnesOfTheWire) {
  struct Case {
    std::string_view addr, kind;
  } cases[] = {
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "udp"},
      {"/ip4/1.2.3.4/tcp/443/wss", "wss"},
      {"/ip4/1.2.3.4/tcp/443/tls/ws", "wss"},
      {"/ip4/1.2.3.4/tcp/443/tls/sni/relay.example/ws", "ws"},
      {"/ip4/1.2.3.4/tcp/80/ws", "ws"},
      {"/ip4/1.2.3.4/tcp/4001", "tcp"},
      {"", ""},
  };
  // The two TLS forms differ: "/tls/ws" counts as wss, while the same with an "/sni/" part between
  // counts as ws. An empty address has an empty kind.
  for (auto c : cases) EXPECT_EQ(legKind(c.addr), c.kind) << c.addr;

  auto r = relay(
      "R",
      {"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001",
       "/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWGzxzKZYveHXtpG6AsrUJBcWxHBFS2HsEoGTxrMLvKXtf/p2p-circuit",
       "/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/443/tls/sni/x.example/ws",
       "/ip4/9.9.9.9/tcp/4002"});
  auto tcp = relayWireAddrs(r.addrs, "tcp");
  // Of six addresses two remain, in their given order: both loopback ones, the circuit one and the
  // websocket one are left out.
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].toString(), "/ip4/1.2.3.4/tcp/4001");
  EXPECT_EQ(tcp[1].toString(), "/ip4/9.9.9.9/tcp/4002");
  // The relay's only websocket address has an "/sni/" part, which makes it ws, so nothing is
  // offered for wss.
  EXPECT_TRUE(relayWireAddrs(r.addrs, "wss").empty());
  EXPECT_TRUE(relayWireAddrs(relay("L", {"/ip4/127.0.0.1/tcp/1"}).addrs, "tcp").empty());
}

TEST(LegProbe, ANoAddressWireBuildsNoHostAndABrokenBuildIsWrappedWithTheWire) {
  int built = 0;
  ProbeHostFactory failing = [&](auto, std::string_view t) -> Result<libp2p::HostPtr> {
    ++built;
    return makeError(Errc::kUnsupported, fmt::format("no {} here", t));
  };
  // One loopback tcp address and one public udp address: tcp has nothing to dial, while udp gets
  // as far as building a host.
  auto r = relay("R", {"/ip4/127.0.0.1/tcp/4001", "/ip4/1.2.3.4/udp/1/quic-v1"});
  auto none = runTask(measureOneRelayLegOver(Context::root(), r, "tcp", failing));
  ASSERT_FALSE(none);
  EXPECT_TRUE(isNoWireAddr(none.error()));
  EXPECT_EQ(none.error().text, "this relay offers no address of that kind");
  // The address check comes before the factory, so a wire without addresses costs no probe host.
  EXPECT_EQ(built, 0);
  auto broken = runTask(measureOneRelayLegOver(Context::root(), r, "udp", failing));
  ASSERT_FALSE(broken);
  // The wire is called udp, but the factory is asked for "quic"; the message carries both names.
  EXPECT_EQ(broken.error().text, "build a udp probe host: no quic here");
}

class LegPass : public ::testing::Test {
 protected:
  // Each call is one pass with a fresh context and io_context. What was measured stays in
  // measured_, so a second call in the same test acts as the task's next pass.
  PassCounts pass(bool kicked) {
    return runTask(runLegPass(Context::root(), deps_, gate_, measured_, kicked));
  }
  FakeDeps deps_;
  measureGate gate_;
  std::set<std::string> measured_;
};

TEST_F(LegPass, FirstMeasurementProbesTheOtherWiresAndStoresEachOutcome) {
  deps_.gate = &gate_;
  deps_.relays = {relay("R")};
  deps_.ordinary.emplace("R", leg("/ip4/1.2.3.4/udp/1/quic-v1", 4.5, 2.25));
  // The text is made longer than the log limit, so the test can show that the stored error and the
  // logged one are cut alike.
  deps_.probes.emplace("tcp", makeError(Errc::kClosed, "tcp upload: " + std::string(200, 'x')));
  auto n = pass(false);
  EXPECT_EQ(n.measured, 1);
  EXPECT_EQ(deps_.gateDuringMeasure, "relay-leg");
  EXPECT_EQ(gate_.holder(), "");
  // The 12 characters of the prefix and 148 of the filler make the 160 that are kept, followed by
  // the dots.
  const std::string cut = "tcp upload: " + std::string(148, 'x') + "...";
  // The ordinary leg ran over udp, so udp is not probed; the speeds and the wire are stored before
  // any probe starts.
  EXPECT_EQ(deps_.stores,
            (std::vector<std::string>{
                "leg R 4.5 2.25", "via R udp", "probe R tcp", "store R tcp [" + cut + "] 0 0",
                "probe R wss", "store R wss [this relay offers no address of that kind] 0 0"}));
  // 2.25 prints as 2.2 because an exact tie rounds to the even digit. The wss outcome has no line,
  // since a missing address is not logged.
  EXPECT_EQ(deps_.lines,
            (std::vector<std::string>{"[listener] relay leg R measured ↑4.5 ↓2.2 MiB/s",
                                      "[listener] relay leg R over tcp: " + cut}));
}

TEST_F(LegPass, AMeasuredRelayIsMeasuredAgainOnlyWhileCarryingOrWhenKicked) {
  deps_.relays = {relay("R")};
  deps_.ordinary.emplace("R", leg("/ip4/1.2.3.4/tcp/1", 1, 1));
  deps_.probes.emplace("udp", LegSpeeds{3, 4});
  EXPECT_EQ(pass(false).measured, 1);
  deps_.stores.clear();
  // The relay is in the measured set, carries nothing and was not kicked for, so the pass does not
  // touch it.
  EXPECT_EQ(pass(false).measured, 0);
  EXPECT_TRUE(deps_.stores.empty());

  deps_.carrying.insert("R");
  EXPECT_EQ(pass(false).measured, 1);
  EXPECT_EQ(deps_.stores, (std::vector<std::string>{"leg R 1 1", "via R tcp"})) << "no probes";

  deps_.carrying.clear();
  deps_.stores.clear();
  EXPECT_EQ(pass(true).measured, 1);
  // Two entries for the ordinary leg plus a probe and a store for each of the two other wires.
  EXPECT_EQ(deps_.stores.size(), 6u) << "kicked: ordinary leg and the wss and udp probes";
  EXPECT_EQ(deps_.stores.back(), "store R udp [] 3 4");
}

TEST_F(LegPass, ATakenGateSkipsTheRelayAndNamesTheHolder) {
  deps_.relays = {relay("R")};
  ASSERT_TRUE(gate_.hold("channel:lan").first);
  // Even a kicked pass does not wait for the gate or take it over; the relay is counted as
  // skipped.
  auto n = pass(true);
  EXPECT_EQ(n.skipped, 1);
  EXPECT_EQ(n.measured, 0);
  EXPECT_EQ(deps_.lines,
            (std::vector<std::string>{
                "[listener] relay leg R skipped this round: channel:lan is measuring"}));
  // The pass must not free a gate it did not get: the releasing guard is built only after a
  // successful hold.
  EXPECT_EQ(gate_.holder(), "channel:lan");
}

TEST_F(LegPass, TheGateIsFreeAfterEveryWayAMeasurementEnds) {
  // A failed ordinary leg: logged, not counted, the relay stays unmeasured.
  deps_.relays = {relay("R")};
  auto n = pass(false);
  EXPECT_EQ(n.measured, 0);
  EXPECT_EQ(deps_.lines,
            (std::vector<std::string>{"[listener] relay leg R: protocol not supported"}));
  EXPECT_EQ(gate_.holder(), "");
  // Staying out of the set is what makes the next pass try this relay again.
  EXPECT_FALSE(measured_.contains("R"));

  // A peer that stops answering: the task is torn down mid-measurement.
  deps_.ordinary.emplace("R", leg("hang", 0, 0));
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> libp2p::Task<void> {
          (void)co_await runLegPass(Context::root(), deps_, gate_, measured_, false);
        },
        asio::detached);
    // Returns after 20 ms with the timer still pending, so the pass is suspended inside the
    // ordinary leg and holds the gate.
    ioc.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gate_.holder(), "relay-leg");
  }
  // Leaving the scope destroyed the io_context and with it the suspended coroutine; unwinding its
  // frame ran the guard's destructor.
  EXPECT_EQ(gate_.holder(), "") << "the abandoned measurement still released the gate";
  EXPECT_TRUE(gate_.hold("speedtest").first);
}

TEST(LegStream, AFarEndThatStopsAnsweringIsCutOffAtTheLimit) {
  asio::io_context ioc;
  // The far end b stays alive for the whole test but is never read or written, so it is silent
  // rather than closed.
  auto [a, b] = speedwire::memoryStreamPair();
  a->setProtocol("/halvik/speedtest/2.0.0");
  std::optional<Result<LegSpeeds>> got;
  asio::co_spawn(
      ioc,
      [&, a = a]() -> libp2p::Task<void> {
        got = co_await measureLegOnStream(Context::root(), a, std::chrono::milliseconds(50));
      },
      asio::detached);
  ioc.run();  // returns only because the watch reset the stream: b never answers
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // A prefix check: the run must fail in its upload step, and the rest of the text is left open.
  EXPECT_EQ(got->error().text.rfind("upload: ", 0), 0u) << got->error().text;
}

// Records the waits the task asks for and answers from a script; cancels at its end.
struct ScriptWaiter : LegWaiter {
  // Must be the context given to the task, because cancelling it is how the script ends the run.
  ContextPtr ctx;
  std::deque<WaitEnd> script;
  std::vector<int> waits;
  libp2p::Task<WaitEnd> wait(ContextPtr, std::chrono::seconds d, LegKick&) override {
    waits.push_back(static_cast<int>(d.count()));
    if (script.empty()) {
      ctx->cancel();
      co_return WaitEnd::kCancelled;
    }
    auto e = script.front();
    script.pop_front();
    co_return e;  // kWoken: a request's signal arrived and was taken
  }
};

TEST(MeasureRelayLegs, ARelayThatRefusesTheTestLeadsToTheBackOffAndAKickStartsAKickedPass) {
  FakeDeps deps;
  deps.relays = {relay("R")};  // no ordinary leg scripted: refused every time
  measureGate gate;
  LegKick kick;
  ScriptWaiter w;
  w.ctx = Context::root();
  // Seven answers allow the first wait and six more, so seven passes run. The eighth wait, 1280 s,
  // finds the script empty and cancels.
  w.script.assign(7, WaitEnd::kElapsed);
  runTask(measureRelayLegs(w.ctx, deps, gate, kick, w));
  EXPECT_EQ(w.waits, (std::vector<int>{25, 20, 40, 80, 160, 320, 640, 1280}));
  EXPECT_EQ(gate.holder(), "");

  FakeDeps ok;
  ok.relays = {relay("R")};
  ok.ordinary.emplace("R", leg("/ip4/1.2.3.4/tcp/1", 1, 1));
  ScriptWaiter w2;
  w2.ctx = Context::root();
  // The waiter never touches the kick channel. Answering kWoken is enough, since the task itself
  // puts the signal back and so makes the third pass a kicked one.
  w2.script = {WaitEnd::kElapsed, WaitEnd::kElapsed, WaitEnd::kWoken};
  runTask(measureRelayLegs(w2.ctx, ok, gate, kick, w2));
  // First pass measures (900 s); the second leaves the measured relay out and backs off;
  // the kicked third one measures it again with its probes.
  EXPECT_EQ(w2.waits, (std::vector<int>{25, 900, 20, 900}));
  EXPECT_EQ(std::count(ok.stores.begin(), ok.stores.end(), "leg R 1 1"), 2);
  // Once in the first pass, where the relay was new, and once in the kicked third.
  EXPECT_EQ(std::count(ok.stores.begin(), ok.stores.end(), "probe R wss"), 2);
}

TEST(RelayLegRows, CellsShowProbesTheOrdinaryLegAndMissingWiresSortedByRegionAndHost) {
  const auto t = std::chrono::system_clock::time_point{} + seconds(1700000000);
  LegHoldView a;
  a.peer = "A";
  a.host = "b.example";
  a.region = "eu";
  a.legUp = 5;
  a.legDown = 6;
  a.legAt = t;
  a.legVia = "ws";
  a.probes["tcp"] = {1, 2, t, ""};
  // The 9s must not show: a probe with an error is written with zero speeds, whatever was stored.
  a.probes["wss"] = {9, 9, t, std::string(kErrNoWireAddr)};
  a.probes["udp"] = {9, 9, t, "connect over udp: refused"};
  LegHoldView b;
  b.peer = "B";
  b.host = "a.example";
  b.region = "eu";
  b.legUp = 3;
  b.legAt = t;
  b.legVia = "tcp";
  // Same wire as this hold's ordinary leg, so the row must show 3/0 and not 7/7.
  b.probes["tcp"] = {7, 7, t, ""};
  LegHoldView c;
  c.peer = "C";
  // No region and no results: the empty region sorts first and its key is left out, while "wires"
  // stays as an empty object.
  c.host = "z.example";
  std::vector<LegHoldView> holds{a, b, c};
  EXPECT_EQ(
      json::Marshal(legRows(holds)),
      R"([{"peer":"C","host":"z.example","wires":{}},)"
      R"({"peer":"B","host":"a.example","region":"eu","wires":{"tcp":{"up":3,"down":0,"at":1700000000,"ordinary":true}}},)"
      R"({"peer":"A","host":"b.example","region":"eu","wires":{"tcp":{"up":1,"down":2,"at":1700000000},)"
      R"("wss":{"up":0,"down":0,"at":1700000000,"none":true},)"
      R"("udp":{"up":0,"down":0,"at":1700000000,"err":"connect over udp: refused"},)"
      R"("ws":{"up":5,"down":6,"at":1700000000,"ordinary":true}}}])");
}

TEST(RelayLegRows, TheRouteAnswersEmptyBeforeTheLoopAndKicksOnlyForMeasureOne) {
  LegKick kick;
  EXPECT_EQ(json::Marshal(relayLegsAnswer(nullptr, &kick, "1")), R"({"legs":[]})");
  // Without a table the request is not passed on, although a channel was given and the parameter
  // was "1".
  EXPECT_FALSE(kick.take());
  std::vector<LegHoldView> none;
  struct Case {
    std::string_view param;
    bool measuring;
  } cases[] = {{"1", true}, {"true", false}, {"", false}, {"01", false}};
  for (auto c : cases) {
    auto out = relayLegsAnswer(&none, &kick, c.param);
    EXPECT_EQ(out["measuring"], c.measuring) << c.param;
    // Taking the signal also clears it, so a kick from one case cannot make the next one pass.
    EXPECT_EQ(kick.take(), c.measuring) << c.param;
  }
  // With no channel there is nothing to kick, so the answer must not claim a measurement.
  EXPECT_EQ(relayLegsAnswer(&none, nullptr, "1")["measuring"], false);
}

}  // namespace
}  // namespace zv::measure
