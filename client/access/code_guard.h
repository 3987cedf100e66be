// The wrong-code guard: one per listener, shared by every device, the peer handshake and the
// guest page. The first five wrong codes in a row cost nothing; from the sixth on, codes are not
// looked at for 2 s x 2^(n-6), at most 60 s. A good code resets it. Kept in memory only.
// Any thread may call it; it takes its own lock and never calls out.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "core/base/clock.h"

namespace zv::access {

class CodeGuard {
 public:
  struct Block {
    bool blocked = false;
    std::chrono::nanoseconds left{0};
  };
  Block blocked(WallTime now) const;
  void fail(WallTime now);
  void succeed();

 private:
  mutable std::mutex mu_;
  int fails_ = 0;     // guarded by mu_: wrong codes since the last good one
  WallTime until_{};  // guarded by mu_: codes are not looked at before this
};

// A wait for people: "N seconds" (whole seconds + 1) under 119 s, else "N minutes".
std::string waitLabel(std::chrono::nanoseconds d);

}  // namespace zv::access
