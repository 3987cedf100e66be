/*
 * Hands out the system clock as one function-local static, built on the first call and shared by
 * all callers.
 */
#include "client/access/clock.h"

namespace zv::access {

namespace {
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zv::access
