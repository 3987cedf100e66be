#include "core/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace zv {

namespace asio = boost::asio;

struct Runtime::Pool {
  asio::io_context ioc;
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
  return left;
}

}  // namespace zv
