// The clock the chat area decides by: line times, read marks, grant expiry, the duplicate
// window, the outbox's retry times. Production passes systemClock(); tests pass a ManualClock
// and move it by hand. It has the shape of the process's clock seam, which takes its place
// when the area is wired into the program.
//
// Stream deadlines are not decisions: they are set on libp2p's own steady clock, because the
// stream measures them against real time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zv::chat {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
};

// The real wall clock.
Clock& systemClock();

// A clock that stands still until moved. Safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : ns_(start.time_since_epoch().count()) {}
  WallTime now() const override {
    return WallTime(WallTime::duration(ns_.load(std::memory_order_relaxed)));
  }
  void set(WallTime t) { ns_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<WallTime::duration>(d).count(),
                  std::memory_order_relaxed);
  }

 private:
  std::atomic<WallTime::rep> ns_;
};

// Unix seconds and milliseconds of a time point, rounded toward the past, and back.
inline std::int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline std::int64_t unixMillis(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// Times read from files are clamped to what a time point holds (some 292 years either side of
// 1970), so a wild number cannot overflow.
inline WallTime fromUnixMillis(std::int64_t ms) {
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(WallTime::duration::max()).count() - 1;
  return WallTime(std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit)));
}
inline WallTime fromUnixSeconds(std::int64_t s) {
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;
  return WallTime(std::chrono::seconds(std::clamp(s, -kLimit, kLimit)));
}
// The time truncated to whole seconds (toward the past).
inline WallTime wholeSeconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace zv::chat
