/*
 * Builds a wait that can end early from a steady timer: wait() registers a Waiter under mu_ and
 * suspends on its timer, while notify() marks waiters as woken and posts a timer cancel to each
 * one's executor. A cancelled timer does not tell who cancelled it, so wait() decides afterwards
 * from the context, the woken flag and the error code, in that order.
 */
#include "core/runtime/wake_event.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zv {

namespace asio = boost::asio;

struct WakeEvent::Waiter {
  asio::any_io_executor ex;
  std::shared_ptr<asio::steady_timer> timer;
  bool wakeable = true;
  bool woken = false;  // guarded by the event's mu_
};

WakeEvent::WakeEvent() = default;
WakeEvent::~WakeEvent() = default;

void WakeEvent::notify() {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    for (auto& w : waiters_) {
      // A waiter that is woken but has not resumed yet is skipped, so a second notify() in that
      // gap sets pending_ and serves the next wait.
      if (w->wakeable && !w->woken) {
        w->woken = true;
        wake.push_back(w);
      }
    }
    if (wake.empty()) pending_ = true;
  }
  // Timers are cancelled on their own executor; the posted handler holds the timer.
  for (auto& w : wake) asio::post(w->ex, [t = w->timer] { t->cancel(); });
}

void WakeEvent::clear() {
  std::lock_guard lock(mu_);
  pending_ = false;
}

asio::awaitable<WakeEvent::End> WakeEvent::wait(ContextPtr ctx,
                                                std::chrono::steady_clock::duration d,
                                                bool wakeable) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  w->ex = ex;
  w->timer = std::make_shared<asio::steady_timer>(ex, d);
  w->wakeable = wakeable;
  {
    std::lock_guard lock(mu_);
    if (wakeable && pending_) {
      pending_ = false;
      co_return End::kWoken;
    }
    waiters_.push_back(w);
  }
  Context::Registration reg;
  if (ctx) {
    reg = ctx->onCancel([w] { asio::post(w->ex, [t = w->timer] { t->cancel(); }); });
  }
  // The error comes back as a value, not an exception, so the waiter is also taken off the list
  // when the timer was cancelled.
  auto [ec] = co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  reg.reset();
  bool woken = false;
  {
    std::lock_guard lock(mu_);
    woken = w->woken;
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }
  if (ctx && ctx->cancelled()) co_return End::kCancelled;
  if (woken) co_return End::kWoken;
  // Cancelled from outside (a task group's stop) without a wake.
  if (ec) co_return End::kCancelled;
  co_return End::kElapsed;
}

}  // namespace zv
