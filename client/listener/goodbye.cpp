/*
 * Keeps one callback per slot and runs it at most once; arming again before the run replaces it.
 */
#include "client/listener/goodbye.h"

namespace zv::listener {

void GoodbyeSlot::arm(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  fn_ = std::move(fn);
}

void GoodbyeSlot::run() {
  std::call_once(once_, [this] {
    std::function<void()> fn;
    {
      // Copied under the lock but called outside it, so arm() never waits for it.
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (fn) fn();
  });
}

namespace {
GoodbyeSlot& processSlot() {
  static GoodbyeSlot slot;
  return slot;
}
}  // namespace

void armGoodbye(std::function<void()> fn) { processSlot().arm(std::move(fn)); }
void runGoodbye() { processSlot().run(); }

}  // namespace zv::listener
