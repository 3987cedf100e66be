// Probe slots on the wall clock and the adapted probe size.
#include <gtest/gtest.h>

#include "client/dialer/dialer_app.h"

namespace zv::dialer {
namespace {

using namespace std::chrono_literals;

TEST(ProbeSlots, PhasesSpreadThePathsOverTheTenSecondCycle) {
  EXPECT_EQ(probePhaseOffset("relay-tcp", 0), 0ns);
  EXPECT_EQ(probePhaseOffset("relay-udp", 0), 1666666666ns);
  EXPECT_EQ(probePhaseOffset("lan", 0), 5 * 1666666666ns);
  EXPECT_EQ(probePhaseOffset("other", 0), 0ns);
  EXPECT_EQ(probePhaseOffset("relay-udp", 1), 1666666666ns + 416666666ns);
  // A later slot of the same path falls at most 1.25 s after its first.
  EXPECT_EQ(probePhaseOffset("relay-udp", 4), 1666666666ns + 1250000000ns);

  const WallTime base(std::chrono::seconds(1'700'000'000));  // a multiple of 10 s
  EXPECT_EQ(nextProbeSlotDelay("relay-udp", 0, base), 1666666666ns);
  EXPECT_EQ(nextProbeSlotDelay("relay-udp", 0, base + 1666666666ns), 10s)
      << "a slot that is now is the next cycle's";
  EXPECT_EQ(nextProbeSlotDelay("relay-udp", 0, base + 3s), 10s - 3s + 1666666666ns);
  EXPECT_EQ(nextProbeSlotDelay("relay-udp", 4, base), 1666666666ns + 1250000000ns);
}

TEST(ProbeSlots, TheSizeAdaptsTowardThreeSecondRoundsWithinItsBounds) {
  struct Case {
    std::int64_t size;
    std::chrono::nanoseconds round;
    std::int64_t largest, want;
  };
  const Case cases[] = {
      {16384, 1s, 16384, 16384},        // floor and ceiling both 16 KiB
      {65536, 2s, 1 << 20, 65536},      // 1.5 s to 6 s keeps the size
      {65536, 1500ms, 1 << 20, 65536},  // both ends included
      {65536, 6s, 1 << 20, 65536},
      {65536, 1s, 1 << 20, 196608},       // size x 3 / 1 s
      {65536, 12s, 1 << 20, 16384},       // 16384 exactly
      {600000, 100ms, 1 << 20, 1 << 20},  // capped at the largest
      {0, 1s, 16384, 0},                  // nothing to adapt
      {16384, 0s, 16384, 16384},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextProbeSize(c.size, c.round, c.largest), c.want)
        << c.size << " " << c.round.count();
  }
}

}  // namespace
}  // namespace zv::dialer
