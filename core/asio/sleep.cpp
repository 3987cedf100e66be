#include "core/asio/sleep.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zv {

namespace asio = boost::asio;

asio::awaitable<bool> sleepCtx(ContextPtr ctx, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  // The callback may run on any thread: hop onto the timer's executor to cancel it. The
  // posted handler holds the timer, so it may safely run after this coroutine is gone.
  auto reg = ctx->onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  reg.reset();
  co_return !ec && !ctx->cancelled();
}

}  // namespace zv
