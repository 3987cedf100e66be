// The per-path schedules with a clock moved by hand: the re-punch bursts and their pauses,
// the direct-dial schedule, the punch gate, relay moves and reseats, and the rates.
#include "client/dialer/path_channel.h"

#include <gtest/gtest.h>

namespace zv::dialer {
namespace {

using namespace std::chrono_literals;

class PathSchedules : public ::testing::Test {
 protected:
  ManualClock clock_;
  pathChannel p_{"nat", nullptr, clock_};
};

TEST_F(PathSchedules, RepunchComesInBurstsOfFourTwentySecondsApartThenPausesGrow) {
  // The seconds after the first attempt at which each attempt is due: a burst of 4 at once,
  // +20, +40, +60; then the pause after burst 1 (120 s), burst 2 (300 s), burst 3 (600 s)
  // and every later one (900 s), each counted from the burst's last attempt.
  std::vector<int> due;
  int t = 0;
  auto burst = [&](int start) {
    for (int i = 0; i < 4; ++i) due.push_back(start + 20 * i);
    return start + 60;
  };
  int last = burst(0);
  for (int pause : {120, 300, 600, 900, 900}) last = burst(last + pause);

  ASSERT_TRUE(p_.shouldRepunch("L"));  // the first attempt is at once
  std::vector<int> seen{0};
  for (t = 1; t <= due.back(); ++t) {
    clock_.advance(1s);
    if (p_.shouldRepunch("L")) seen.push_back(t);
  }
  EXPECT_EQ(seen, due);
}

TEST_F(PathSchedules, RepunchNoteCountsDownThePauseAndANewPeerOrADirectConnectionStartsOver) {
  EXPECT_EQ(p_.repunchNote("L"), "relayed, waiting for the hole punch");
  ASSERT_TRUE(p_.shouldRepunch("L"));
  for (int i = 0; i < 3; ++i) {
    clock_.advance(20s);
    ASSERT_TRUE(p_.shouldRepunch("L"));
  }
  EXPECT_EQ(p_.repunchNote("L"), "relayed; retrying the hole punch in 2m0s");
  clock_.advance(5s + 400ms);
  EXPECT_EQ(p_.repunchNote("L"), "relayed; retrying the hole punch in 1m55s");
  clock_.advance(10min);
  EXPECT_EQ(p_.repunchNote("L"), "relayed; retrying the hole punch in 0s");
  EXPECT_EQ(p_.repunchNote("other"), "relayed, waiting for the hole punch");

  p_.noteDirectPunch("L");
  EXPECT_EQ(p_.repunchNote("L"), "relayed, waiting for the hole punch");
  // Counts start over: a fresh burst, 20 s apart.
  clock_.advance(20s);
  EXPECT_TRUE(p_.shouldRepunch("L"));
  EXPECT_FALSE(p_.shouldRepunch("L"));
  // Another listener gets its own schedule at once.
  EXPECT_TRUE(p_.shouldRepunch("M"));
}

TEST_F(PathSchedules, DirectDialComesFifteenSecondsAfterFirstSightThenEveryTenMinutes) {
  EXPECT_FALSE(p_.shouldTryDirectDial("L"));  // first sight
  clock_.advance(15s - 1ms);
  EXPECT_FALSE(p_.shouldTryDirectDial("L"));
  clock_.advance(1ms);
  EXPECT_TRUE(p_.shouldTryDirectDial("L"));
  clock_.advance(599s);
  EXPECT_FALSE(p_.shouldTryDirectDial("L"));
  clock_.advance(1s);
  EXPECT_TRUE(p_.shouldTryDirectDial("L"));
  // A direct connection forgets the listener: losing it later starts from first sight.
  p_.noteDirectPunch("L");
  clock_.advance(1h);
  EXPECT_FALSE(p_.shouldTryDirectDial("L"));
  clock_.advance(15s);
  EXPECT_TRUE(p_.shouldTryDirectDial("L"));
}

TEST_F(PathSchedules, ThePunchGateHoldsAtMostFiveSecondsPerEpisode) {
  EXPECT_TRUE(p_.holdPunchGate(5s));
  clock_.advance(4900ms);
  EXPECT_TRUE(p_.holdPunchGate(5s));
  clock_.advance(100ms);
  EXPECT_FALSE(p_.holdPunchGate(5s));
  clock_.advance(1min);
  EXPECT_FALSE(p_.holdPunchGate(5s)) << "stays open until cleared";
  p_.clearPunchGate();
  EXPECT_TRUE(p_.holdPunchGate(5s));
}

TEST_F(PathSchedules, MovesAreTakenOnceAndReseatsComeAtMostEveryFiveMinutes) {
  p_.wantMove("R2");
  EXPECT_EQ(p_.takeMove(), "R2");
  EXPECT_EQ(p_.takeMove(), "");
  EXPECT_TRUE(p_.reseat(300s));
  clock_.advance(299s);
  EXPECT_FALSE(p_.reseat(300s));
  clock_.advance(1s);
  EXPECT_TRUE(p_.reseat(300s));
}

TEST_F(PathSchedules, RatesRememberedOrMeasuredAndPauses) {
  EXPECT_TRUE(p_.setProbePaused(true));
  EXPECT_FALSE(p_.setProbePaused(true));
  EXPECT_TRUE(p_.isProbePaused());
  const auto then = clock_.now() - 10min;
  p_.setRememberedMeasure(then, 3, 4);
  EXPECT_TRUE(p_.isRemembered());
  EXPECT_EQ(p_.measured().at, then);
  clock_.advance(1s);
  p_.setMeasured(5, 6);
  EXPECT_FALSE(p_.isRemembered());
  EXPECT_EQ(p_.measured().at, clock_.now());
  EXPECT_EQ(p_.measured().up, 5);
  p_.clearMeasured();
  EXPECT_EQ(p_.measured().at, WallTime{});
  EXPECT_EQ(p_.measured().down, 0);
}

}  // namespace
}  // namespace zv::dialer
