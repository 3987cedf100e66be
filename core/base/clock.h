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

// Unix seconds of a wall time, rounded toward the past.
inline std::int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline WallTime fromUnixSeconds(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

}  // namespace zv
