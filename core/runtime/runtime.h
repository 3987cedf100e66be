// The process's one runtime: a pool of threads running one Asio io_context, a pool for work
// that must block (blocking_pool.h), and the root task group that every background task
// joins. Hosts, the management server and the areas' work all run on it; client code starts
// no threads of its own.
//
//   zv::Runtime rt(4);
//   auto host = libp2p::Host::create(rt.executor(), opts);
//   rt.tasks().spawn("usage saver", saver.run(rt.tasks().context()));
//   ...
//   rt.shutdown(std::chrono::seconds(2));   // stop and join the tasks, then the threads
//
// shutdown() stops the root task group, waits up to `limit` for its tasks, then stops the
// io_context and joins the threads, then joins the blocking pool, then destroys every handler
// and coroutine frame still parked in the io_context (their destructors run while what they
// refer to still exists; sockets and timers may still be destroyed after it). It must not be
// called from a pool thread. The destructor shuts down when that has not happened yet.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/runtime/blocking_pool.h"
#include "core/runtime/task_group.h"

namespace boost::asio {
class io_context;
}

namespace zv {

class Runtime {
 public:
  // `threads` pool threads (at least one) and `blockingThreads` for blocking work;
  // `parent` (may be null) ends the root group's Context when it ends.
  explicit Runtime(int threads = 4, ContextPtr parent = nullptr, int blockingThreads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context();
  // The root group. Components that need to stop separately make a TaskGroup of their own
  // with this group's context as parent.
  TaskGroup& tasks() { return *tasks_; }
  BlockingPool& blocking() { return *blocking_; }

  // The names of the tasks that had not ended within `limit` (empty: every task ended).
  // Idempotent.
  std::vector<std::string> shutdown(std::chrono::steady_clock::duration limit);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<TaskGroup> tasks_;
  bool down_ = false;
};

}  // namespace zv
