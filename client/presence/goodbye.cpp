/*
 * The first completed run of a slot calls the function armed last; later runs do nothing.
 */
#include "client/presence/goodbye.h"

namespace zv::presence {

void GoodbyeSlot::arm(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  fn_ = std::move(fn);
}

void GoodbyeSlot::run() {
  std::call_once(once_, [this] {
    std::function<void()> fn;
    {
      // Copied out so that fn runs unlocked and may itself call arm.
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (fn) fn();
  });
}

GoodbyeSlot& processGoodbye() {
  static GoodbyeSlot slot;
  return slot;
}

void armGoodbye(std::function<void()> fn) { processGoodbye().arm(std::move(fn)); }
void runGoodbye() { processGoodbye().run(); }

}  // namespace zv::presence
