#include "core/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace zv {

namespace asio = boost::asio;

// An io_context whose parked work can be dropped before it goes: shutdown() destroys every
// handler and coroutine frame still waiting in it, while the objects they point into still
// exist; its services stay until the context itself is destroyed, so sockets and timers owned
// elsewhere may be destroyed after that.
struct DrainableContext : asio::io_context {
  using asio::execution_context::shutdown;
};

struct Runtime::Pool {
  DrainableContext ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

Runtime::Runtime(int threads, ContextPtr parent, int blockingThreads)
    : pool_(std::make_unique<Pool>()), blocking_(std::make_unique<BlockingPool>(blockingThreads)) {
  pool_->work.emplace(pool_->ioc.get_executor());
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) pool_->threads.emplace_back([this] { pool_->ioc.run(); });
  tasks_ = std::make_unique<TaskGroup>(pool_->ioc.get_executor(), std::move(parent));
}

Runtime::~Runtime() {
  shutdown(std::chrono::seconds(5));
  tasks_.reset();
}

asio::any_io_executor Runtime::executor() const { return pool_->ioc.get_executor(); }

asio::io_context& Runtime::context() { return pool_->ioc; }

std::vector<std::string> Runtime::shutdown(std::chrono::steady_clock::duration limit) {
  if (down_) return {};
  down_ = true;
  tasks_->stop("shutting down");
  std::vector<std::string> left;
  if (!tasks_->join(limit)) left = tasks_->running();
  pool_->work.reset();
  pool_->ioc.stop();
  for (auto& t : pool_->threads) t.join();
  pool_->threads.clear();
  tasks_->abandon();
  blocking_.reset();
  // Whatever is still parked (a stream handler waiting for bytes, a completion the blocking
  // pool posted last) goes now, before the owner of the runtime destroys what those frames
  // refer to, and not when the io_context itself goes after it.
  pool_->ioc.shutdown();
  return left;
}

}  // namespace zv
