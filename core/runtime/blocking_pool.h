// Threads for work that must block: a call into a library without an asynchronous form (the
// gateway search of port mapping), a loop written as plain sequential code, an owner's
// decision that waits on a condition. The pool has a fixed number of threads, which bounds
// how many such calls run at once; further calls wait in its queue. Coroutines hand work to
// it with offload() and are resumed on their own executor with the result:
//
//   zv::BlockingPool pool(8);
//   auto answer = co_await zv::offload(pool, std::function<Answer()>([&] { return decide(); }));
//   group.post("signal loop", [&] { loop.run(ctx); }, pool.executor());   // in a task group
//
// Work on the pool must end when its Context is cancelled. The destructor waits for the
// queued and running work, then joins the threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace zv {

class BlockingPool {
 public:
  explicit BlockingPool(int threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::any_io_executor executor() const;
  int threads() const { return threads_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const int threads_;
};

// Runs fn on the pool and resumes the calling coroutine on its executor with fn's result.
// The caller's executor is kept from running out of work until then. (Callers keep the
// function in a named variable: GCC 12 mishandles temporaries inside a co_await expression.)
template <class T>
auto offload(BlockingPool& pool, std::function<T()> fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&pool](auto handler, std::function<T()> fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool.executor(),
                   [fn = std::move(fn), work = std::move(work), h = std::move(handler)]() mutable {
                     T v = fn();
                     auto ex = work.get_executor();
                     asio::post(ex, [h = std::move(h), v = std::move(v)]() mutable {
                       std::move(h)(std::move(v));
                     });
                   });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace zv
