// What the stack benchmarks share: an io_context with threads of its own that runs one
// coroutine to its end for a synchronous caller, and the median of a set of figures.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "libp2p/host/host.h"

namespace zv::bench {

class Runner {
 public:
  explicit Runner(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Runner() {
    work_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs t on the pool and waits for its result.
  template <class T>
  T run(libp2p::Task<T> t) {
    std::promise<std::optional<T>> p;
    auto f = p.get_future();
    boost::asio::co_spawn(
        ioc,
        [](libp2p::Task<T> t, std::promise<std::optional<T>>& p) -> libp2p::Task<void> {
          p.set_value(co_await std::move(t));
        }(std::move(t), p),
        boost::asio::detached);
    return std::move(*f.get());
  }

  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads_;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace zv::bench
