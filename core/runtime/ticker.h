// Periodic work: runs a step every `period` on a task group until the group stops. The home
// of every "every N seconds" job (saving counters, outboxes, keep-warm, pushes to a socket).
//
//   auto saver = zv::Ticker::start(tasks, "usage saver", {.period = 30s},
//                                  [&] { usage.save(); });
//   saver->kick();   // run the next step now instead of at the end of the period
//
// A step that is a coroutine is given with startAsync(). Steps of one ticker never overlap:
// the period is counted from the end of one step to the start of the next. `first` is the
// wait before the first step (the period when not given; zero runs it at once). With
// `finalStep` set, the step runs once more when the group stops (a last save). A step that
// throws ends its ticker; the group logs the failure.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/task_group.h"
#include "core/runtime/wake_event.h"

namespace zv {

class Ticker {
 public:
  struct Options {
    std::chrono::steady_clock::duration period;
    std::optional<std::chrono::steady_clock::duration> first;
    bool finalStep = false;
  };
  using Step = std::function<void()>;
  using AsyncStep = std::function<boost::asio::awaitable<void>()>;

  // Null when the group has already stopped.
  static std::shared_ptr<Ticker> start(TaskGroup& group, std::string name, Options opts, Step step);
  static std::shared_ptr<Ticker> startAsync(TaskGroup& group, std::string name, Options opts,
                                            AsyncStep step);

  // Runs the next step now (or right after the one under way). Any thread.
  void kick() { wake_.notify(); }
  // How many steps have finished.
  std::uint64_t steps() const { return steps_.load(); }

 private:
  Ticker() = default;
  boost::asio::awaitable<void> run(ContextPtr ctx, Options opts, AsyncStep step);
  WakeEvent wake_;
  std::atomic<std::uint64_t> steps_{0};
};

}  // namespace zv
