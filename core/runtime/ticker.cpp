/*
 * Turns a step into a loop coroutine on a task group. start() wraps a plain function as a
 * coroutine step and hands it to startAsync(), which spawns run(). That loop alternates a wait on
 * wake_ with a step, so kick() cuts a wait short, and a kick made during a step is kept by the
 * event for the next wait.
 */
#include "core/runtime/ticker.h"

#include <boost/asio/use_awaitable.hpp>

namespace zv {

namespace asio = boost::asio;

std::shared_ptr<Ticker> Ticker::start(TaskGroup& group, std::string name, Options opts, Step step) {
  return startAsync(group, std::move(name), opts,
                    [step = std::move(step)]() -> asio::awaitable<void> {
                      step();
                      co_return;
                    });
}

std::shared_ptr<Ticker> Ticker::startAsync(TaskGroup& group, std::string name, Options opts,
                                           AsyncStep step) {
  std::shared_ptr<Ticker> t(new Ticker());
  // The task holds the ticker, so kick() stays safe whoever lets go of it first.
  auto task = [](std::shared_ptr<Ticker> self, ContextPtr ctx, Options o,
                 AsyncStep s) -> asio::awaitable<void> {
    co_await self->run(std::move(ctx), o, std::move(s));
  };
  if (!group.spawn(std::move(name), task(t, group.context(), opts, std::move(step)))) {
    return nullptr;
  }
  return t;
}

asio::awaitable<void> Ticker::run(ContextPtr ctx, Options opts, AsyncStep step) {
  // With a period of 30 s and `first` zero, the first step runs at once and later ones start 30 s
  // after the previous step ended.
  auto wait = opts.first.value_or(opts.period);
  for (;;) {
    if (ctx->cancelled()) break;
    if (wait.count() > 0 && co_await wake_.wait(ctx, wait) == WakeEvent::End::kCancelled) break;
    co_await step();
    steps_.fetch_add(1);
    wait = opts.period;
  }
  if (opts.finalStep) {
    // The group's cancellation must not end the last step's own waits.
    co_await asio::this_coro::reset_cancellation_state();
    co_await step();
    steps_.fetch_add(1);
  }
}

}  // namespace zv
