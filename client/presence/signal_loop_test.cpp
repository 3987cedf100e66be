/*
 * Drives the real SignalLoop and RelayHolds against World, one fake that stands for the loop's
 * dependencies, the relay network and the registry link. A test sets World's switches, calls
 * pass() and then checks what World recorded, the log lines and the loop's state. Time in these
 * tests moves only when World advances its clock, by the length of a wait or by 15 ms for a
 * reservation, so hours pass at once. The WakeChannel test at the end is different: it uses real
 * threads and real time.
 */
#include "client/presence/signal_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "client/presence/goodbye.h"
#include "client/presence/signal_test_util.h"
#include "core/json/gojson.h"

namespace zv::presence {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogLines;
using testing::peerAt;

// A signal and its relays, seen from the loop. Relays grant or refuse reservations; the
// signal answers registrations with the relay list of the moment.
struct World : SignalLoopDeps, RelayNet, RegistryLink {
  FakeClock clock;
  // Two addresses that are not the public ones of the fallback test, which adds a third.
  PeerAddrs signal = peerAt(1, {"/ip4/10.0.0.5/udp/4101/quic-v1", "/ip4/10.0.0.5/tcp/4101"});
  bool discoverable = true;
  bool reachable = true;
  bool grants = true;
  std::vector<std::string> discoveryRelays, replyRelays;
  // A plain function pointer, so only a lambda without captures fits; it gets the World as its
  // argument instead. Null means the normal reply.
  Result<wire::RegistryResp> (*replyOverride)(World&) = nullptr;
  bool isConnected = false;

  int discoveries = 0, connects = 0;
  std::vector<libp2p::PeerId> reserved;
  std::vector<wire::RegistryReq> registers, goodbyes;
  // Length and wakeable flag of each completed wait. The size also serves as the index of the next
  // wait for waitsBeforeCancel.
  std::vector<std::pair<std::chrono::seconds, bool>> waits;
  std::vector<bool> warnings;  // whether a reply came
  RegisterSinks sinks;

  // SignalLoopDeps
  Result<Resolved> discover() override {
    ++discoveries;
    if (!discoverable) return makeError(Errc::kIo, "dial tcp: connection refused");
    return Resolved{signal, discoveryRelays};
  }
  std::string signalVersion() override { return "v0.1.20260101000000"; }
  // Empty by default, which makes the loop dial the full address list.
  std::vector<libp2p::Multiaddr> publicOnes;  // what publicAddrs answers
  bool publicRouteWorks = true;
  std::vector<std::size_t> connectAddrCounts;
  std::vector<libp2p::Multiaddr> publicAddrs(const std::vector<libp2p::Multiaddr>&) override {
    return publicOnes;
  }
  bool connected(const libp2p::PeerId&) override { return isConnected; }
  Status connect(const PeerAddrs& s, std::chrono::seconds limit) override {
    // Checks on every connect that the loop passes its 15 s limit.
    EXPECT_EQ(limit, 15s);
    ++connects;
    connectAddrCounts.push_back(s.addrs.size());
    if (!reachable) return makeError(Errc::kTimeout, "context deadline exceeded");
    // Fails only a narrowed dial: with 3 signal addresses, a dial with 1 fails and a dial with all
    // 3 goes through.
    if (!publicRouteWorks && s.addrs.size() < signal.addrs.size()) {
      return makeError(Errc::kTimeout, "no route");
    }
    // Stays set for the rest of the test, so later passes skip the connection step.
    isConnected = true;
    return {};
  }
  std::string onConnected(const PeerAddrs&) override { return "/ip4/10.0.0.5/tcp/4101"; }
  RegisterFacts registerFacts() override {
    RegisterFacts f;
    f.hostAddrs = {"/ip4/10.0.0.7/tcp/4101"};
    f.room = std::string(64, 'b');
    f.os = "Linux (amd64)";
    f.machineName = "desk";
    return f;
  }
  const RegisterSinks& registerSinks() override { return sinks; }
  void noteSignalWarning(const wire::RegistryResp* r) override { warnings.push_back(r != nullptr); }
  int waitsBeforeCancel = -1;  // the context ends at this wait; -1: never
  WakeChannel::WaitEnd wait(std::chrono::seconds d, bool wakeable) override {
    // Counts from 0, so 0 cancels the first wait and 4 the fifth. The cancelled wait is neither
    // recorded nor added to the clock.
    if (static_cast<int>(waits.size()) == waitsBeforeCancel)
      return WakeChannel::WaitEnd::kCancelled;
    waits.emplace_back(d, wakeable);
    // Moves the clock that now() and the holds read, so retry times and the age of reservations
    // advance as they would in a real wait.
    clock.advance(d);
    return WakeChannel::WaitEnd::kElapsed;
  }
  WallClock::time_point now() override { return clock.wall(); }

  // RelayNet
  Status connect(const PeerAddrs&, SteadyClock::time_point) override { return {}; }
  Result<WallClock::time_point> reserve(const PeerAddrs& r, SteadyClock::time_point) override {
    reserved.push_back(r.id);
    // The time that the holds measure as the round trip; it shows up as "15 ms" in the log.
    clock.advance(15ms);
    if (!grants) return makeError(Errc::kDenied, "reservation refused: NO_RESERVATION");
    // An hour is far longer than the 30 s between passes, so a second pass has no reason to renew.
    return clock.wall() + 3600s;
  }
  std::string legTransport(const libp2p::PeerId&) override { return "TCP"; }

  // RegistryLink
  Result<wire::RegistryResp> exchange(const PeerAddrs&, const wire::RegistryReq& req,
                                      std::chrono::seconds, bool) override {
    // Recorded before the override is asked, so refused registrations are counted as well.
    registers.push_back(req);
    if (replyOverride) return replyOverride(*this);
    wire::RegistryResp r;
    r.ok = true;
    r.relays = replyRelays;
    return r;
  }
  Status sendIgnoringReply(const PeerAddrs&, const wire::RegistryReq& req, std::chrono::seconds,
                           bool) override {
    goodbyes.push_back(req);
    return {};
  }
};

// The members depend on the ones above them: holds uses w and log, and loop refers to all three.
// Declared in this order, they are destroyed in the reverse one, users first.
struct SignalLoopTest : ::testing::Test {
  World w;
  LogLines log;
  RelayHolds holds{"", w, log.hook(), w.clock.clocks()};
  std::unique_ptr<SignalLoop> loop;
  void make(std::string signalFlag = "", std::string webURL = "http://127.0.0.1:8080",
            std::shared_ptr<session::SignalPeerState<PeerAddrs>> state = nullptr) {
    // Only the loop is replaced. World's counters and its connection, the holds and the log carry
    // over from the earlier loop.
    loop = std::make_unique<SignalLoop>(
        SignalLoop::Options{std::move(signalFlag), std::move(webURL), "", std::move(state)}, w,
        holds, w, log.hook());
  }
  void SetUp() override { make(); }
};

TEST_F(SignalLoopTest, ReservesOnTheSignalItselfAndRegistersTheCircuitAddress) {
  ASSERT_TRUE(loop->pass());
  ASSERT_EQ(w.reserved, std::vector<libp2p::PeerId>{w.signal.id});
  ASSERT_EQ(w.registers.size(), 1u);
  const auto& req = w.registers[0];
  EXPECT_EQ(req.cmd, "register");
  EXPECT_EQ(req.app, "zarvane");
  EXPECT_EQ(req.room.size(), 64u);
  EXPECT_EQ(req.os, "Linux (amd64)");
  ASSERT_FALSE(req.addrs.empty());
  // A circuit address can be in the first registration only because the reservation is made before
  // it in the same pass.
  EXPECT_TRUE(req.addrs.back().ends_with("/p2p-circuit"));
  EXPECT_EQ(req.relayRtt.count(w.signal.id.toBase58()), 1u);
  // One reservation is held, so the wait is the long one, and it can be cut short by a wake.
  EXPECT_EQ(w.waits.back(), std::make_pair(std::chrono::seconds(30), true));
  EXPECT_EQ(
      log.count("[listener] signal discovered via http://127.0.0.1:8080: v0.1.20260101000000"), 1);
  EXPECT_EQ(log.count("ok (no region, 15 ms, leg TCP)"), 1);
  const auto st = loop->state();
  EXPECT_EQ(st.status, "connected");
  EXPECT_EQ(st.held, 1);
  EXPECT_EQ(w.warnings, std::vector<bool>{true});

  // The next pass neither rediscovers nor reconnects nor renews a young reservation.
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(w.discoveries, 1);
  EXPECT_EQ(w.connects, 1);
  EXPECT_EQ(w.reserved.size(), 1u);
  EXPECT_EQ(w.registers.size(), 2u);
}

TEST_F(SignalLoopTest, WithoutReservationsItRegistersEveryTenSecondsAndRediscoversOnTheThird) {
  w.grants = false;
  // The connection is made in the first pass and stays up, so nothing resets the count and the
  // refusals add up to 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->pass());
  EXPECT_EQ(w.registers.size(), 3u);  // a pass registers even when its reservations failed
  // Wakeable, unlike the waits after a failed discovery or connection, because these passes ran
  // through to their end.
  for (const auto& wait : w.waits) EXPECT_EQ(wait, std::make_pair(std::chrono::seconds(10), true));
  EXPECT_EQ(log.count("[listener] 3 connect/reservation failures; rediscovering the signal"), 1);
  // The third pass only clears the discovered signal; it is the fourth that discovers again.
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(w.discoveries, 2);
}

TEST_F(SignalLoopTest, WithTheSignalFlagItNeverRediscovers) {
  make("/ip4/10.0.0.5/tcp/4101/p2p/" + w.signal.id.toBase58());
  w.reachable = false;
  // Five failures go past the limit of 3, which would have caused a rediscovery without the flag.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop->pass());
  EXPECT_EQ(w.discoveries, 1);
  EXPECT_EQ(w.connects, 5);
  EXPECT_EQ(loop->state().failures, 5);
  // A failed connection returns before the reservations, with a wait that a wake cannot shorten.
  for (const auto& wait : w.waits) EXPECT_EQ(wait, std::make_pair(std::chrono::seconds(10), false));
  EXPECT_EQ(loop->state().status, "connect failed: context deadline exceeded");
  EXPECT_EQ(
      log.count("[listener] connect to signal failed: context deadline exceeded (retrying in 10s)"),
      5);
  // The 2 addresses are those that discovery returned, not the single one in the flag text. The
  // line appears once because it belongs to the discovery, not to the connection attempts.
  EXPECT_EQ(log.count("[listener] signal configured via -signal: " + w.signal.id.toBase58() +
                      " (2 addrs)"),
            1);
}

TEST_F(SignalLoopTest, AFailedDiscoveryWaitsTenSecondsThatAWakeDoesNotShorten) {
  w.discoverable = false;
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(w.waits, (std::vector<std::pair<std::chrono::seconds, bool>>{{10s, false}}));
  const auto st = loop->state();
  EXPECT_EQ(st.status, "signal lookup failed: dial tcp: connection refused");
  EXPECT_EQ(st.retryAt, w.clock.wall());  // 10 s ahead of the failure; the wait moved 10 s
  EXPECT_FALSE(loop->dial());
  loop->goodbye();  // never discovered: no goodbye
  EXPECT_TRUE(w.goodbyes.empty());
}

TEST_F(SignalLoopTest, WithNoSignalConfiguredItSaysSoOnceAndNeverTries) {
  auto state = std::make_shared<session::SignalPeerState<PeerAddrs>>();
  make("", "", state);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(loop->pass());
  EXPECT_EQ(w.discoveries, 0);
  EXPECT_EQ(w.connects, 0);
  EXPECT_TRUE(w.registers.empty());
  EXPECT_TRUE(w.reserved.empty());
  EXPECT_EQ(w.waits, (std::vector<std::pair<std::chrono::seconds, bool>>(4, {1h, false})));
  // Compares the whole log, so a repeated notice or any other line in the four passes would fail
  // the test.
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "[listener] no signal configured (-signal and -web are both empty); "
                            "not registering anywhere until restarted with one"});
  EXPECT_EQ(state->Snapshot().status, "no signal configured (-signal and -web are both empty)");
  // Zero means no retry is due, so a status line has no countdown to show.
  EXPECT_EQ(state->Snapshot().retry, WallClock::time_point{});
  loop->goodbye();
  EXPECT_TRUE(w.goodbyes.empty());

  // Four waits are recorded by now, so index 4 is the wait of the next pass.
  w.waitsBeforeCancel = 4;  // the context ends during the next wait
  EXPECT_FALSE(loop->pass());
}

TEST_F(SignalLoopTest, EitherEndpointAloneIsEnoughToDiscover) {
  const std::string flag = "/ip4/10.0.0.5/tcp/4101/p2p/" + w.signal.id.toBase58();
  struct Case {
    std::string signalFlag, webURL;
    int discoveries;
  } cases[] = {{flag, "", 1}, {"", "http://127.0.0.1:8080", 1}, {"", "", 0}};
  for (const auto& c : cases) {
    // World is shared by the three cases, so the counter has to start again for each.
    w.discoveries = 0;
    make(c.signalFlag, c.webURL);
    ASSERT_TRUE(loop->pass());
    EXPECT_EQ(w.discoveries, c.discoveries) << c.signalFlag << " " << c.webURL;
  }
}

TEST_F(SignalLoopTest, ANewRelayListInTheReplyReservesThereAndRegistersAgainAtOnce) {
  ASSERT_TRUE(loop->pass());
  const auto relay = peerAt(7, {"/ip4/10.0.0.9/tcp/4001"});
  // The part after # is the tag of the relay. It must not turn up in the circuit address checked
  // below.
  w.replyRelays = {"/ip4/10.0.0.9/tcp/4001/p2p/" + relay.id.toBase58() + "#eu-west"};
  ASSERT_TRUE(loop->pass());
  // One registration from the first pass and two from the second: the reply to the first of these
  // names the relay, and the other follows the reservation there.
  ASSERT_EQ(w.registers.size(), 3u);
  EXPECT_EQ(w.reserved.back(), relay.id);
  const auto& again = w.registers[2].addrs;
  EXPECT_EQ(again.back(), "/ip4/10.0.0.9/tcp/4001/p2p/" + relay.id.toBase58() + "/p2p-circuit");
  // The hold on the signal itself is gone once a relay has taken its place.
  EXPECT_EQ(holds.heldIDs(), std::set<std::string>{relay.id.toBase58()});
  EXPECT_EQ(
      log.count("[listener] the signal named 1 relay(s); reserving there instead of on the signal"),
      1);
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(w.registers.size(), 4u);  // the same list again: one registration
}

TEST_F(SignalLoopTest, ARefusedRegistrationWithoutAReasonLogsAClearText) {
  // A default reply, with neither ok set nor a reason given.
  w.replyOverride = [](World&) -> Result<wire::RegistryResp> { return wire::RegistryResp{}; };
  // A failed registration does not stop the loop: the pass still waits and returns true.
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(
      log.count(std::string("[listener] register failed: ") + std::string(kRefusedWithoutReason)),
      1);
  // The refusal reaches the loop as an error, so noteSignalWarning gets null although a reply did
  // arrive.
  EXPECT_EQ(w.warnings, std::vector<bool>{false});
}

TEST_F(SignalLoopTest, APublicRouteThatFailsFallsBackToEveryAddressInTheSamePass) {
  // With this one the signal has 3 addresses, of which publicAddrs returns 1, so the first dial is
  // narrower than the fallback.
  w.signal.addrs.push_back(testing::addr("/dns/signal.example/tcp/4101"));
  w.publicOnes = {testing::addr("/dns/signal.example/tcp/4101")};
  w.publicRouteWorks = false;
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(w.connectAddrCounts, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(
      log.count("[listener] dialing signal via public route only: [/dns/signal.example/tcp/4101]"),
      1);
  EXPECT_EQ(
      log.count("[listener] public route to signal failed (no route), falling back to all addrs"),
      1);
  EXPECT_EQ(loop->state().status, "connected");
  // The full list replaces the narrowed one, so later dials and the goodbye use it.
  EXPECT_EQ(loop->dial()->addrs.size(), 3u);
}

TEST_F(SignalLoopTest, GoodbyeGoesToTheSignalLastDialled) {
  ASSERT_TRUE(loop->pass());
  loop->goodbye();
  ASSERT_EQ(w.goodbyes.size(), 1u);
  EXPECT_EQ(w.goodbyes[0].cmd, "unregister");
}

TEST_F(SignalLoopTest, TheTaskArmsTheGoodbyeFirstAndItIsSentOnceAfterADiscovery) {
  auto state = std::make_shared<session::SignalPeerState<PeerAddrs>>();
  auto shared = std::make_shared<SignalLoop>(
      SignalLoop::Options{"", "http://127.0.0.1:8080", "", state}, w, holds, w, log.hook());
  // The context itself is never cancelled here; the cancelled wait alone makes pass() return false
  // and ends run().
  w.waitsBeforeCancel = 0;  // the context ends during the first wait
  GoodbyeSlot slot;
  std::vector<std::string> order;
  maintainListener(Context::root(), shared, slot, [&] { order.push_back("services"); });
  EXPECT_EQ(order, std::vector<std::string>{"services"});
  // The cancelled wait comes at the end of the pass, after the registration has been made.
  EXPECT_EQ(w.registers.size(), 1u);
  ASSERT_TRUE(state->Snapshot().info);
  EXPECT_EQ(state->Snapshot().info->id, w.signal.id);
  EXPECT_EQ(state->Snapshot().status, "connected");
  slot.run();
  // The second run must send nothing, since the slot gives its goodbye only once.
  slot.run();
  EXPECT_EQ(w.goodbyes.size(), 1u);
}

TEST_F(SignalLoopTest, ATaskStoppedBeforeAnyDiscoverySaysNoGoodbye) {
  auto ctx = Context::root();
  // Cancelled before the task starts, so run() returns without a single pass.
  ctx->cancel();
  GoodbyeSlot slot;
  bool started = false;
  maintainListener(ctx,
                   std::make_shared<SignalLoop>(SignalLoop::Options{}, w, holds, w, log.hook()),
                   slot, [&] { started = true; });
  // The services are started before the loop looks at the context, so they start even here.
  EXPECT_TRUE(started);
  // The goodbye is armed, but without a discovery there is no dialled signal to send it to.
  slot.run();
  EXPECT_EQ(w.discoveries, 0);
  EXPECT_TRUE(w.goodbyes.empty());
}

TEST(SignalLoopLines, TotalsAndRelayRows) {
  EXPECT_EQ(totalsLine(7, 1536), "[listener] totals: 7 frames, 1.5 KB received");
  EXPECT_EQ(totalsLine(0, 0), "[listener] totals: 0 frames, 0.0 KB received");
  // The expiry of -3 lies in the past and must come out as it is, not raised to 0.
  RelayRow r{"relay.example", "12D3", "eu-west", "TCP", 42, -3, 2};
  EXPECT_EQ(json::Marshal(toJson(r)),
            R"({"name":"relay.example","peer":"12D3","region":"eu-west","leg":"TCP","rtt_ms":42,)"
            R"("expires_in":-3,"active":2})");
}

TEST(WakeChannelTest, HoldsOneWakeAndOnlyWakeableWaitsUseIt) {
  auto ctx = Context::root();
  WakeChannel ch;
  ch.send();
  ch.send();  // capacity one: this one is dropped
  // Not wakeable, so it runs its full time and leaves the pending wake for the next line.
  EXPECT_EQ(ch.wait(ctx, 1ms, false), WakeChannel::WaitEnd::kElapsed);
  // Returns at once in spite of the hour, because the wake is already pending.
  EXPECT_EQ(ch.wait(ctx, 1h, true), WakeChannel::WaitEnd::kWoken);
  // The two sends left a single wake, and the wait before this one used it up.
  EXPECT_EQ(ch.wait(ctx, 1ms, true), WakeChannel::WaitEnd::kElapsed);

  // Passes whichever thread is first: a send before the wait stays pending, and a later one
  // notifies the waiter.
  std::thread waker([&] { ch.send(); });
  EXPECT_EQ(ch.wait(ctx, 1h, true), WakeChannel::WaitEnd::kWoken);
  waker.join();

  std::thread canceller([&] { ctx->cancel(); });
  // Cancellation ends even a wait that is not wakeable, whether it comes before the wait or during
  // it.
  EXPECT_EQ(ch.wait(ctx, 1h, false), WakeChannel::WaitEnd::kCancelled);
  canceller.join();
}

}  // namespace
}  // namespace zv::presence
