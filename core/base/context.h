// A cancellation scope shared by background work. The process holds one root Context;
// every long-lived task takes a child of it and stops when its Context is cancelled.
// Cancelling a Context cancels all its children. Any thread may use a Context.
//
// A Context knows nothing of sockets or timers: asynchronous code registers a callback with
// onCancel() that cancels its own pending operations (see core/asio for the Asio bridge).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zv {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Callback = std::function<void()>;

  // A callback registration; dropping it unregisters the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  static ContextPtr root();
  // A child that is cancelled when this one is, or by itself.
  ContextPtr child();

  // Idempotent. Runs the registered callbacks once, on the calling thread, outside any lock.
  void cancel(std::string reason = "context canceled");
  bool cancelled() const;
  std::string reason() const;

  // Runs cb at once when already cancelled (and returns an empty registration).
  [[nodiscard]] Registration onCancel(Callback cb);

  // Blocks the calling thread for d, or until cancelled. True when the full time passed.
  // For plain threads only; asynchronous code uses the Asio helpers instead.
  bool sleepFor(std::chrono::steady_clock::duration d);

  ~Context();

 private:
  Context() = default;
  void unregister(uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;            // guarded by mu_
  std::string reason_;                // guarded by mu_
  uint64_t nextId_ = 1;               // guarded by mu_
  std::vector<std::pair<uint64_t, Callback>> callbacks_;  // guarded by mu_
  Registration parentReg_;            // set once in child()
};

}  // namespace zv
