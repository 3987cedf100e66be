// Keep-warm's bookkeeping with a clock moved by hand: whom it warms, how often it dials, when
// it lets a relayed connection go, and that its tables stay bounded.
#include "client/channels/keep_warm.h"

#include <gtest/gtest.h>

#include "libp2p/testing/hosts.h"

namespace zv::channels {
namespace {

using namespace std::chrono_literals;

TEST(KeepWarm, AtMostOneDialPerChannelAndPeerEveryFourMinutes) {
  ManualClock clock;
  zvWarm warm;
  const std::string nat = warmKey("nat", "P"), lan = warmKey("lan", "P");
  // A pass every 45 s for 10 minutes, the peer never connected: dials at 0, 4:30 and 9:00
  // on each channel (the first pass at least 4 minutes after the last dial).
  std::vector<std::chrono::seconds> dials;
  for (auto t = 0s; t <= 600s; t += 45s) {
    clock.set(WallTime(1'700'000'000s + t));
    warm.sweep(clock.now());
    if (warmStep(warm, nat, false, false, clock.now()) == WarmStep::kDial) dials.push_back(t);
    EXPECT_NE(warmStep(warm, lan, false, false, clock.now()), WarmStep::kDrop);
  }
  EXPECT_EQ(dials, (std::vector<std::chrono::seconds>{0s, 270s, 540s}));
  // Exactly at 4 minutes it may dial again.
  zvWarm exact;
  const WallTime t0 = clock.now();
  EXPECT_TRUE(exact.mayDial(nat, t0));
  EXPECT_FALSE(exact.mayDial(nat, t0 + 239s));
  EXPECT_TRUE(exact.mayDial(nat, t0 + 240s));
}

TEST(KeepWarm, ARelayedConnectionIsDroppedAtTheSecondPassAndTheKeyGoesColdForThirtyMinutes) {
  ManualClock clock;
  zvWarm warm;
  const std::string key = warmKey("nat", "P");
  const WallTime t0 = clock.now();
  EXPECT_EQ(warmStep(warm, key, true, false, t0), WarmStep::kNothing);  // the timer starts
  EXPECT_EQ(warmStep(warm, key, true, false, t0 + 44s), WarmStep::kNothing);
  EXPECT_EQ(warmStep(warm, key, true, false, t0 + 45s), WarmStep::kDrop);
  // Cold: no dial until 30 minutes have passed.
  EXPECT_EQ(warmStep(warm, key, false, false, t0 + 45s + 29min), WarmStep::kNothing);
  EXPECT_EQ(warmStep(warm, key, false, false, t0 + 45s + 30min + 1s), WarmStep::kDial);

  // A direct connection at any pass clears the relayed timer.
  const std::string other = warmKey("lan", "P");
  EXPECT_EQ(warmStep(warm, other, true, false, t0), WarmStep::kNothing);
  EXPECT_EQ(warmStep(warm, other, true, true, t0 + 45s), WarmStep::kNothing);
  EXPECT_EQ(warmStep(warm, other, true, false, t0 + 90s), WarmStep::kNothing);
  EXPECT_EQ(warmStep(warm, other, true, false, t0 + 135s), WarmStep::kDrop);
}

TEST(KeepWarm, RecentlyLeftPeersComeFirstThenTheNewestLinesNeverTheAimedOne) {
  libp2p::test::LoopbackHosts net;
  std::vector<std::string> p;
  for (int i = 0; i < 5; ++i) p.push_back(net.make()->id().toBase58());
  ManualClock clock;
  zvWarm warm;
  warm.keepWarm(p[0], clock.now());
  clock.advance(4min);
  const std::vector<std::string> lines = {p[1], p[0], "", "not-a-peer", p[2], p[3], p[4], p[3]};
  EXPECT_EQ(zvWarmTargets(lines, p[4], warm.stillWarm(clock.now()), kMaxWarmPeers),
            (std::vector<std::string>{p[0], p[3], p[2]}));
  clock.advance(2min);  // six minutes after leaving: only as one of the newest lines
  EXPECT_TRUE(warm.stillWarm(clock.now()).empty());
  EXPECT_EQ(zvWarmTargets(lines, "", warm.stillWarm(clock.now()), kMaxWarmPeers),
            (std::vector<std::string>{p[3], p[4], p[2]}));
  EXPECT_TRUE(isWarmChannel("nat-wss"));
  EXPECT_FALSE(isWarmChannel("relay-tcp"));
  EXPECT_FALSE(isWarmChannel("relay"));
}

TEST(KeepWarm, TheTablesAreSweptAndBounded) {
  ManualClock clock;
  zvWarm warm;
  for (int i = 0; i < 1000; ++i) {
    const std::string peer = "P" + std::to_string(i);
    warm.keepWarm(peer, clock.now());
    warm.mayDial(warmKey("nat", peer), clock.now());
    warm.relayedTooLong(warmKey("lan", peer), clock.now());
    warm.goCold(warmKey("nat-wss", peer), clock.now());
    clock.advance(1ms);
  }
  EXPECT_LE(warm.size(), 4 * zvWarm::kMaxKeys);
  // The newest entries are the ones kept.
  EXPECT_EQ(warm.stillWarm(clock.now()).count("P999"), 1u);
  EXPECT_EQ(warm.stillWarm(clock.now()).count("P0"), 0u);
  clock.advance(31min);
  warm.sweep(clock.now());
  EXPECT_EQ(warm.size(), 0u);
}

}  // namespace
}  // namespace zv::channels
