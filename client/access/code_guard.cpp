/*
 * Counts wrong codes in a row and turns the count into a time before which blocked reports a
 * block. It refuses nothing itself: callers ask blocked before looking at a code and then report
 * fail or succeed. A fail during a block still counts and sets a new end.
 */
#include "client/access/code_guard.h"

#include <fmt/format.h>

namespace zv::access {

namespace {
constexpr int kFreeWrongCodes = 5;
constexpr std::chrono::seconds kFirstBlock{2};
constexpr std::chrono::seconds kLongestBlock{60};
}  // namespace

CodeGuard::Block CodeGuard::blocked(WallTime now) const {
  std::lock_guard lock(mu_);
  if (now < until_) return {true, until_ - now};
  return {};
}

void CodeGuard::fail(WallTime now) {
  std::lock_guard lock(mu_);
  ++fails_;
  if (fails_ <= kFreeWrongCodes) return;
  int doublings = fails_ - kFreeWrongCodes - 1;
  std::chrono::seconds wait = kLongestBlock;
  // The 6th failure has 0 doublings and waits 2 s, the 10th has 4 and waits 32 s. From the 11th on
  // the cap is used without shifting, so a long run of failures cannot shift past the width of
  // int.
  if (doublings < 5) wait = std::min(kFirstBlock * (1 << doublings), kLongestBlock);
  until_ = now + wait;
}

void CodeGuard::succeed() {
  std::lock_guard lock(mu_);
  fails_ = 0;
  until_ = {};
}

std::string waitLabel(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 119) return fmt::format("{} seconds", s + 1);
  // 119 s gives 179 / 60 = 2 minutes, and a full 600 s gives 660 / 60 = 11.
  return fmt::format("{} minutes", (s + 60) / 60);
}

}  // namespace zv::access
