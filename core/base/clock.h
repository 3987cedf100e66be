// The one clock seam. Code that decides by time (expiries, back-offs, retry times, rates)
// reads a Clock it was given instead of calling std::chrono clocks itself, so tests move time
// by hand:
//
//   zv::ManualClock clock(zv::fromUnixSeconds(1'700'000'000));
//   Store store(clock);  clock.advance(std::chrono::hours(1));  // an hour passes at once
//
// now() is wall time (what files and peers see; may jump), steadyNow() is monotonic time
// (for durations and deadlines). Production code passes systemClock(). Both clocks are safe
// to read from any thread; a ManualClock may be moved from any thread too.
//
// Waiting is not the clock's business: a coroutine waits on the runtime's timers
// (core/runtime), which run on real steady time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zv {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
};

// The real clocks.
Clock& systemClock();

// A clock that stands still until moved. advance() moves wall and steady time together;
// set() moves wall time only (as a user changing the system time would).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : wall_(start.time_since_epoch().count()) {}
  WallTime now() const override {
    return WallTime(WallTime::duration(wall_.load(std::memory_order_relaxed)));
  }
  SteadyTime steadyNow() const override {
    return SteadyTime(SteadyTime::duration(steady_.load(std::memory_order_relaxed)));
  }
  void set(WallTime t) { wall_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void advance(std::chrono::nanoseconds d) {
    wall_.fetch_add(std::chrono::duration_cast<WallTime::duration>(d).count(),
                    std::memory_order_relaxed);
    steady_.fetch_add(std::chrono::duration_cast<SteadyTime::duration>(d).count(),
                      std::memory_order_relaxed);
  }

 private:
  std::atomic<WallTime::rep> wall_;
  // Starts at an arbitrary, nonzero point: code must not read meaning into steady values.
  std::atomic<SteadyTime::rep> steady_{
      std::chrono::duration_cast<SteadyTime::duration>(std::chrono::hours(1)).count()};
};

// Unix seconds and milliseconds of a wall time, rounded toward the past.
inline std::int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline std::int64_t unixMillis(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// And back. Numbers beyond what a wall time holds (some 292 years either side of 1970), as a
// damaged file or a peer may give, are clamped instead of overflowing.
inline WallTime fromUnixSeconds(std::int64_t s) {
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;
  return WallTime(std::chrono::seconds(std::clamp(s, -kLimit, kLimit)));
}
inline WallTime fromUnixMillis(std::int64_t ms) {
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(WallTime::duration::max()).count() - 1;
  return WallTime(std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit)));
}
// The time truncated to whole seconds (toward the past).
inline WallTime wholeSeconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace zv
