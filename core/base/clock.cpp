/*
 * Provides the one real clock of the process, a stateless object built on first use and shared by
 * reference.
 */
#include "core/base/clock.h"

namespace zv {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zv
