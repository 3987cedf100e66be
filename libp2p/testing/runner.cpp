/*
 * Runs coroutines on an io_context driven by a fixed set of threads. run() blocks its caller on a
 * future that the pool completes, while spawn() returns at once. A work guard keeps idle threads
 * inside ioc.run(); finish() and stop() both drop it, but only stop() also halts the context.
 */
#include "libp2p/testing/runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace libp2p::test {

namespace asio = boost::asio;

struct Runner::Pool {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  std::vector<std::thread> threads;
};

Runner::Runner(int threads) : pool_(std::make_unique<Pool>()) {
  for (int i = 0; i < threads; ++i)
    pool_->threads.emplace_back([p = pool_.get()] { p->ioc.run(); });
}

Runner::~Runner() { stop(); }

asio::any_io_executor Runner::executor() const { return pool_->ioc.get_executor(); }

asio::io_context& Runner::context() { return pool_->ioc; }

void Runner::run(Task<void> task) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(pool_->ioc, std::move(task), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  // Keeps `done` alive for the handler, which holds it by reference. With Runner(1), a call from
  // the pool thread would block the one thread able to run the task.
  finished.get();
}

void Runner::spawn(Task<void> task) { asio::co_spawn(pool_->ioc, std::move(task), asio::detached); }

void Runner::finish() {
  pool_->work.reset();
  for (auto& t : pool_->threads) {
    if (t.joinable()) t.join();
  }
}

void Runner::stop() {
  pool_->work.reset();
  pool_->ioc.stop();
  for (auto& t : pool_->threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace libp2p::test
