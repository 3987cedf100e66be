/*
 * Supplies the real wall clock as one function-local static, built on first use and shared by
 * callers.
 */
#include "client/chat/clock.h"

namespace zv::chat {

namespace {
class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zv::chat
