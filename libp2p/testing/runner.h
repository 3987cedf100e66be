// A small thread pool for tests and benchmarks of the stack: an io_context with threads of
// its own, so that calls into hosts and transports come from several threads, and run(),
// which runs one coroutine to its end for a synchronous caller and hands back its result.
//
// run() may be called from any thread except the pool's own. An exception that escapes the
// coroutine is rethrown by run() in the caller (GoogleTest reports it as a failure).
//
// finish() is the orderly end: call it after closing whatever runs on the pool; it lets the
// threads run out of work and joins them, so a test that leaves a task behind hangs there
// instead of passing. stop(), which the destructor calls, does not wait for work: it stops
// the threads at once and joins them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "libp2p/net/stream.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::test {

class Runner {
 public:
  explicit Runner(int threads = 3);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context();

  // Runs `task` on the pool and waits for it.
  void run(Task<void> task);
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;  // results need not be default-constructible
    run(into(std::move(task), out));
    return std::move(*out);
  }

  // Starts `task` on the pool without waiting for it.
  void spawn(Task<void> task);

  // Lets the threads run out of work, then joins them. Idempotent.
  void finish();
  // Stops the threads (pending work is dropped) and joins them. Idempotent.
  void stop();

 private:
  template <class T>
  static Task<void> into(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace libp2p::test
