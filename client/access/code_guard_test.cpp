/*
 * Checks the back-off steps, the reset and the wait texts of CodeGuard. Time comes from a
 * ManualClock that moves only when a test advances it, so blocks of up to a minute are waited out
 * at once and the remaining time can be compared exactly.
 */
#include "client/access/code_guard.h"

#include <gtest/gtest.h>

namespace zv::access {
namespace {

using std::chrono::seconds;

TEST(CodeGuard, BacksOffFromTheSixthWrongCodeAndCapsAtAMinute) {
  CodeGuard guard;
  ManualClock clock(fromUnixSeconds(1'800'000'000));
  // Expected block after the n-th wrong code in a row (n = 1 ...).
  const seconds want[] = {seconds(0),  seconds(0),  seconds(0), seconds(0),  seconds(0),
                          seconds(2),  seconds(4),  seconds(8), seconds(16), seconds(32),
                          seconds(60), seconds(60), seconds(60)};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    guard.fail(clock.now());
    auto b = guard.blocked(clock.now());
    EXPECT_EQ(b.blocked, want[i] > seconds(0)) << "wrong code " << i + 1;
    EXPECT_EQ(b.left, want[i]) << "wrong code " << i + 1;
    // Advancing by the exact wait lands on the end of the block, which must already count as free
    // because blocked compares with a strict less-than. The failure count stays, so the next round
    // goes one step further.
    clock.advance(want[i]);  // wait the block out before the next attempt
    EXPECT_FALSE(guard.blocked(clock.now()).blocked);
  }
}

TEST(CodeGuard, AGoodCodeResetsTheCount) {
  CodeGuard guard;
  ManualClock clock(fromUnixSeconds(1'800'000'000));
  for (int i = 0; i < 6; ++i) guard.fail(clock.now());
  // Six failures give a 2 s block, so 1999 ms later is still inside it.
  EXPECT_TRUE(guard.blocked(clock.now() + std::chrono::milliseconds(1999)).blocked);
  guard.succeed();
  EXPECT_FALSE(guard.blocked(clock.now()).blocked);
  // Five more failures stay free only if succeed cleared the count as well as the block; otherwise
  // these would be the 7th to the 11th and would block.
  for (int i = 0; i < 5; ++i) guard.fail(clock.now());
  EXPECT_FALSE(guard.blocked(clock.now()).blocked);
}

TEST(CodeGuard, WaitLabels) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  } cases[] = {{std::chrono::milliseconds(1500), "2 seconds"},
               {seconds(0), "1 seconds"},
               {seconds(60), "61 seconds"},
               {seconds(118), "119 seconds"},
               {seconds(119), "2 minutes"},
               {seconds(600), "11 minutes"}};
  // Fractions are cut before the 1 is added, so 1500 ms reads as "2 seconds". 118 s and 119 s
  // stand on either side of the switch to minutes.
  for (auto& c : cases) EXPECT_EQ(waitLabel(c.d), c.want);
}

}  // namespace
}  // namespace zv::access
