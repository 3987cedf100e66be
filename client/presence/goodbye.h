// The one-time goodbye to the signal on the way out of the process. The signal loop arms it
// (the last function armed wins); runGoodbye calls the armed function at most once per
// process, outside the slot's lock. A second, concurrent runGoodbye waits until the first
// has finished and then returns without calling it again. Any thread may call either.
#pragma once

#include <functional>
#include <mutex>

namespace zv::presence {

class GoodbyeSlot {
 public:
  void arm(std::function<void()> fn);
  void run();

 private:
  std::mutex mu_;
  std::function<void()> fn_;  // guarded by mu_
  std::once_flag once_;
};

// The process-wide slot.
GoodbyeSlot& processGoodbye();
void armGoodbye(std::function<void()> fn);
void runGoodbye();

}  // namespace zv::presence
