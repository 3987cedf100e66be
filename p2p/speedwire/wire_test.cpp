/*
 * Checks the byte layouts and limits, then drives the planner and the meter with made-up time
 * points. Encoded values are compared with spelled-out bytes as well as decoded again, because a
 * round trip alone would also pass with the wrong byte order. Time moves only when a test adds to
 * it, so nothing sleeps and the results do not depend on the machine's speed. The planner loops
 * act as a sender: ask for a size, advance the clock by the simulated sending time, report the
 * frame.
 */
#include "p2p/speedwire/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::speedwire {
namespace {

using std::chrono::milliseconds;

TEST(SpeedWire, HeadersAndPairsRoundTripBigEndian) {
  auto h = encodeHeader({kCallerDownloads, 0x0102030405060708ull});
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()),
            (std::vector<std::uint8_t>{2, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(decodeHeader(h), (Header{2, 0x0102030405060708ull}));
  auto p = encodePair(15000, 536870912);
  // 15,000 is 0x3a98, which fills the last two bytes of the first number. 536,870,912 is
  // 0x20000000, so its only non-zero byte is at 8 + 4 = 12.
  EXPECT_EQ(p[6], 0x3a);
  EXPECT_EQ(p[7], 0x98);
  EXPECT_EQ(p[12], 0x20);
  EXPECT_EQ(decodePair(p), std::make_pair(std::uint64_t{15000}, std::uint64_t{536870912}));
}

TEST(SpeedWire, SizedAckIsFourZeroBytesAndTheLow32Bits) {
  auto a = encodeSizedAck(2'097'152);
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x20, 0, 0}));
  EXPECT_EQ(decodeU64(a), 2'097'152u);
}

TEST(SpeedWire, SizedHeadersOutsideTheCountRangeOrModesAreRefused) {
  // Covers both ends of the count range, one step outside each, and the modes on either side of 1
  // and 2.
  struct Case {
    Header h;
    bool accepted;
  } cases[] = {
      {{1, 0}, false}, {{1, 268'435'457}, false}, {{2, 268'435'456}, true},
      {{1, 1}, true},  {{3, 10}, false},          {{0, 10}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sizedHeaderAccepted(c.h), c.accepted) << int(c.h.mode) << " " << c.h.value;
  }
}

TEST(SpeedWire, FrameOfExactlyFourMiBIsReadAndOneMoreByteIsRefused) {
  EXPECT_EQ(*decodeFrameHeader(encodeFrameHeader(4'194'304)), 4'194'304u);
  auto over = decodeFrameHeader(encodeFrameHeader(4'194'305));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "speedtest: frame of 4194305 bytes is over the limit");
}

TEST(SpeedWire, FrameSizeFollowsTheRateWithinItsBounds) {
  EXPECT_EQ(chunkFor(0), kMinFrameSize);
  // 2,000,000 bytes/s divided by 20 lies within the bounds; the rates before and after it are
  // clamped.
  EXPECT_EQ(chunkFor(20.0 * 100'000), 100'000u);
  EXPECT_EQ(chunkFor(1e12), kMaxFrameSize);
}

TEST(SpeedWire, DurationsGoOnTheWireAsWholeMilliseconds) {
  EXPECT_EQ(toWireMillis(std::chrono::microseconds(400)), 0u);
  EXPECT_EQ(toWireMillis(std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(toWireMillis(std::chrono::seconds(60)), 60'000u);
}

TEST(SpeedWire, RateIsZeroWithoutBytesOrWindow) {
  EXPECT_EQ((Measurement{0, std::chrono::seconds(1)}).MiBPerSec(), 0);
  EXPECT_EQ((Measurement{1048576, std::chrono::seconds(0)}).MiBPerSec(), 0);
  EXPECT_DOUBLE_EQ((Measurement{2 * 1048576, std::chrono::seconds(2)}).MiBPerSec(), 1.0);
}

// 61 full frames and one of 576 bytes take 62 ms on this clock. That is below kRateAfter, so no
// rate is known and the short last frame is still allowed.
TEST(SendPlanner, FramesAddUpToExactlyTheByteCap) {
  const auto t0 = Clock::time_point{};
  SendPlanner plan(std::chrono::seconds(10), 1'000'000, t0);
  auto now = t0;
  std::vector<std::size_t> frames;
  while (auto n = plan.next(now)) {
    frames.push_back(*n);
    now += milliseconds(1);
    plan.sent(*n, now);
  }
  EXPECT_EQ(plan.totalSent(), 1'000'000u);
  EXPECT_EQ(frames.front(), kFirstFrameSize);
  EXPECT_EQ(frames.back(), 1'000'000 % kFirstFrameSize);
}

TEST(SendPlanner, SizesFramesFromTheRateAndStopsWhenTheBudgetRunsOut) {
  const auto t0 = Clock::time_point{};
  SendPlanner plan(std::chrono::seconds(1), 0, t0);
  auto now = t0;
  std::vector<std::size_t> frames;
  std::size_t afterRate = 0;
  // A link of 2,000,000 bytes/s: once the rate is known a frame carries 50 ms of data.
  while (auto n = plan.next(now)) {
    frames.push_back(*n);
    // 500 ns per byte is the simulated link of 2,000,000 bytes/s; a first frame of 16,384 bytes
    // takes 8.192 ms.
    now += std::chrono::nanoseconds(500) * *n;
    plan.sent(*n, now);
    // Samples one size after the rate is known. The extra next() changes nothing here, since the
    // remaining budget is far larger than a frame.
    if (afterRate == 0 && now - t0 > milliseconds(300)) afterRate = *plan.next(now);
  }
  EXPECT_EQ(frames.front(), kFirstFrameSize);
  // The tolerance of 1 allows for the rate being computed in floating point and then truncated.
  EXPECT_NEAR(double(afterRate), 100000, 1);
  EXPECT_GE(frames.back(), kSmallestLastFrame);
  EXPECT_LE(plan.totalSent(), 2'000'000u);
  // The planner gives up once less than kSmallestLastFrame fits in the time left, so at most about
  // that much goes unused.
  EXPECT_GE(plan.totalSent(), 2'000'000u - kSmallestLastFrame);
  EXPECT_LE(now - t0, std::chrono::seconds(1));
}

TEST(SendPlanner, SendsNothingOnceTheDeadlineHasPassed) {
  const auto t0 = Clock::time_point{};
  SendPlanner plan(milliseconds(5), 0, t0);
  // The deadline itself already counts as passed.
  EXPECT_FALSE(plan.next(t0 + milliseconds(5)));
}

TEST(WindowMeter, EndFrameFirstGivesNothingAndNoWindow) {
  WindowMeter m(std::chrono::seconds(1));
  auto r = m.finish(Clock::time_point{} + milliseconds(40));
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.window.count(), 0);
}

TEST(WindowMeter, SenderStoppingInsideTheWarmUpGivesAllBytesSinceTheFirstFrame) {
  // Starting at 3 s shows that the window is measured from the first frame and not from the
  // clock's zero.
  const auto t0 = Clock::time_point{} + std::chrono::seconds(3);
  WindowMeter m(std::chrono::seconds(1));
  EXPECT_EQ(m.onData(100, t0), 100u);
  EXPECT_EQ(m.onData(50, t0 + milliseconds(499)), 50u);
  auto r = m.finish(t0 + milliseconds(499));
  EXPECT_EQ(r.bytes, 150u);
  EXPECT_EQ(r.window, milliseconds(499));
}

TEST(WindowMeter, CountsOnlyInsideTheWindowAndStopsReportingWhenItCloses) {
  const auto t0 = Clock::time_point{};
  WindowMeter m(milliseconds(1000));
  std::uint64_t reported = 0;
  reported += m.onData(10, t0);                       // first frame, warm-up
  reported += m.onData(20, t0 + milliseconds(500));   // opens the window, not counted
  reported += m.onData(30, t0 + milliseconds(900));   // counted
  // Exactly 1,000 ms after the window opened at 500 ms, which is enough to close it.
  reported += m.onData(40, t0 + milliseconds(1500));  // counted, closes the window
  reported += m.onData(50, t0 + milliseconds(1600));  // after the window
  // Reported are 10 + 20 + 30; counted are 30 + 40 = 70. The closing frame is in the count but not
  // in the progress, and the opening one is the reverse.
  EXPECT_EQ(reported, 60u);
  EXPECT_EQ(m.totalReceived(), 150u);
  auto r = m.finish(t0 + milliseconds(2000));
  EXPECT_EQ(r.bytes, 70u);
  // The window ends at the closing frame, so the later time given to finish() has no effect.
  EXPECT_EQ(r.window, milliseconds(1000));
}

TEST(WindowMeter, AnOpenWindowRunsToTheEndFrame) {
  const auto t0 = Clock::time_point{};
  // A zero window never closes by itself. It opens at 600 ms and lasts until the end frame at
  // 5,100 ms, which gives 4,500 ms and just the 25 bytes that came after the opening.
  WindowMeter m(std::chrono::nanoseconds(0));
  m.onData(10, t0);
  m.onData(10, t0 + milliseconds(600));
  m.onData(25, t0 + milliseconds(5000));
  auto r = m.finish(t0 + milliseconds(5100));
  EXPECT_EQ(r.bytes, 25u);
  EXPECT_EQ(r.window, milliseconds(4500));
}

TEST(ProbeHeader, LengthsAboveTheLimitAreRefused) {
  // 0x10000000 is the limit itself and passes in either field; one more is refused. The last case
  // is four bytes where v2 needs eight, so it fails on size and not on a length.
  struct Case {
    std::vector<std::uint8_t> wire;
    bool v2;
    bool ok;
    std::uint32_t up, down;
  } cases[] = {
      {{0x10, 0, 0, 0}, false, true, 0x10000000, 0},
      {{0x10, 0, 0, 1}, false, false, 0, 0},
      {{0, 0, 0, 5, 0x10, 0, 0, 0}, true, true, 5, 0x10000000},
      {{0, 0, 0, 5, 0x10, 0, 0, 1}, true, false, 0, 0},
      {{0, 0, 0, 5}, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto h = decodeProbeHeader(c.wire, c.v2);
    ASSERT_EQ(h.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(h->up, c.up);
      EXPECT_EQ(h->down, c.down);
    }
  }
  // Checks the text as well, since a wrong-size header fails with a different message.
  EXPECT_EQ(decodeProbeHeader(std::vector<std::uint8_t>{0xff, 0, 0, 0}, false).error().text,
            "probe frame too large");
}

}  // namespace
}  // namespace zv::speedwire
