// A group of background tasks that can be stopped and joined together. Every coroutine or
// piece of work a component starts in the background goes into a group; the component's
// owner stops the group and joins it before the objects the tasks use go away. At shutdown
// the runtime's root group is stopped and joined, so no task outlives the process's objects.
//
//   zv::TaskGroup tasks(runtime.executor(), parentCtx);
//   tasks.spawn("signal loop", loop.run(tasks.context()));   // a coroutine
//   tasks.post("save usage", [&] { usage.save(); });          // plain work on the pool
//   ...
//   tasks.stop("listener stopping");                          // cancel everything
//   tasks.join(std::chrono::seconds(3));                      // and wait for it
//
// stop() cancels the group's Context (tasks that wait with zv::sleepCtx, a WakeEvent or a
// Ticker end at once) and sends each coroutine a terminal Asio cancellation, which ends its
// current timer or socket wait. A stopped group refuses new tasks. Tasks of a group run on
// the shared pool; each coroutine on a strand of its own. Any thread may call spawn(),
// post() and stop(); join() blocks and must not be called from the pool's own threads.
// The destructor stops and joins (without a limit).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/logger.h"

namespace zv {

class TaskGroup {
 public:
  // `parent` (may be null) ends the group's Context when it ends; stop() still has to be
  // called to cancel the coroutines' waits and to refuse new tasks. `log` (may be empty)
  // receives a line for each task that ends by an exception.
  explicit TaskGroup(boost::asio::any_io_executor ex, ContextPtr parent = nullptr,
                     LogHook log = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  boost::asio::any_io_executor executor() const { return ex_; }
  // Cancelled by stop(). Tasks pass it to the waits they make.
  const ContextPtr& context() const { return ctx_; }

  // Starts a coroutine in the group; false (and the coroutine never starts) once stopped.
  // `name` shows in running() and in the log line of a task that ends by an exception.
  bool spawn(std::string name, boost::asio::awaitable<void> task);
  // Runs fn on the pool in the group; false once stopped. Work that blocks goes to a
  // BlockingPool's executor instead (`on`); it must end when the group's Context ends.
  bool post(std::string name, std::function<void()> fn);
  bool post(std::string name, std::function<void()> fn, boost::asio::any_io_executor on);

  // Cancels every task and refuses new ones. Idempotent.
  void stop(std::string reason = "stopping");
  bool stopped() const;
  // Waits until every task has ended; false when some still run after `limit`.
  bool join(std::chrono::steady_clock::duration limit);
  void join();

  // The names of the tasks still running, in start order.
  std::vector<std::string> running() const;

 private:
  friend class Runtime;
  // Forgets the tasks left after the pool stopped (their frames went with the io_context),
  // so the destructor does not wait for them.
  void abandon();

  struct State;
  boost::asio::any_io_executor ex_;
  ContextPtr ctx_;
  std::shared_ptr<State> state_;
};

}  // namespace zv
