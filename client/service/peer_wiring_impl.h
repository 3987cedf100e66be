// waitTask's template body (peer_wiring.h).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <mutex>

namespace zv::service {

template <class T>
std::optional<T> waitTask(boost::asio::any_io_executor ex, libp2p::Task<T> task,
                          std::chrono::steady_clock::time_point deadline) {
  // Owned by both the waiter and the coroutine, because the coroutine may store its result after
  // the waiter has left.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  // Task and state go in as parameters, which the coroutine frame keeps; captures would die with
  // the temporary lambda.
  boost::asio::co_spawn(
      ex,
      [](libp2p::Task<T> t, std::shared_ptr<Shared> sh) -> libp2p::Task<void> {
        T v = co_await std::move(t);
        std::lock_guard lock(sh->mu);
        sh->result.emplace(std::move(v));
        sh->cv.notify_all();
      }(std::move(task), shared),
      boost::asio::detached);
  std::unique_lock lock(shared->mu);
  // The predicate is tested before sleeping, so an earlier result is not missed. Blocking the only
  // thread that runs ex would stall until the deadline.
  shared->cv.wait_until(lock, deadline, [&] { return shared->result.has_value(); });
  return std::move(shared->result);
}

}  // namespace zv::service
