// Wakes a waiting coroutine early: a periodic task waits on it between passes, and whoever
// has news (a new circle, an address change, a user's "measure now") calls notify().
//
//   zv::WakeEvent wake;
//   auto end = co_await wake.wait(ctx, std::chrono::seconds(30));   // in the task
//   wake.notify();                                                  // from anywhere
//
// A notify() with no waiter is kept and ends the next wakeable wait at once; one pending
// wake is used up by one wait. notify() wakes every current wakeable waiter. Any thread may
// call notify(); wait() needs no particular executor. The event must outlive its waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/context.h"

namespace zv {

class WakeEvent {
 public:
  enum class End { kElapsed, kWoken, kCancelled };

  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void notify();
  // Waits `d`, or until notify() (when `wakeable`), or until ctx (may be null) ends.
  boost::asio::awaitable<End> wait(ContextPtr ctx, std::chrono::steady_clock::duration d,
                                   bool wakeable = true);
  // Drops a pending wake.
  void clear();

 private:
  struct Waiter;
  std::mutex mu_;
  bool pending_ = false;                          // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
};

}  // namespace zv
