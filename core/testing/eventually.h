// Waits in a test for something other threads make true: polls `cond` every `step` until it
// holds or `limit` passes, and gives its last answer. Use it instead of a fixed sleep:
//
//   ASSERT_TRUE(zv::test::eventually([&] { return host->connectionCount() == 1; }));
//   EXPECT_TRUE(zv::test::eventually([&] { return log.contains("stopped"); }, 5s));
//
// The default limit is generous: it is only reached when the test fails anyway, and a loaded
// CI machine must not turn a slow success into a failure.
//
// Tests only; `cond` is called on the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zv::test {

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace zv::test
