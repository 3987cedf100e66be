// The clock that every time-dependent rule of the access module reads. Production code passes
// systemClock(); tests pass a ManualClock and move it by hand, so expiries, the one-hour
// "until" and the wrong-code back-off are checked without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zv::access {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The real wall clock.
Clock& systemClock();

// A clock that stands still until told to move. Safe to read and set from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : ns_(start.time_since_epoch().count()) {}
  TimePoint now() const override {
    return TimePoint(TimePoint::duration(ns_.load(std::memory_order_relaxed)));
  }
  void set(TimePoint t) { ns_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count(),
                  std::memory_order_relaxed);
  }

 private:
  std::atomic<TimePoint::rep> ns_;
};

// Unix seconds of a time point, rounded toward the past.
inline std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

inline TimePoint fromUnixSeconds(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }

}  // namespace zv::access
