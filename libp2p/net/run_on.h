// Runs a coroutine on another executor (a strand, usually) and awaits its result there.
// asio's co_spawn needs a default-constructible result, which zv::Result is not, so the
// value travels in an optional. Include only in .cpp files: it pulls in co_spawn.
//
// A cancellation of the awaiting coroutine is passed on to the task. co_spawn's own
// forwarding is not used for that: it hands the task's executor a raw pointer into a signal
// that the awaiting side frees as soon as it resumes, so a cancellation crossing the task's
// completion would touch freed memory. Here both sides share the link, and it is only touched
// on the task's executor.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "libp2p/net/stream.h"

namespace libp2p::detail {

template <class T, class Executor>
Task<T> runOn(Executor ex, Task<T> task) {
  namespace asio = boost::asio;
  // The link: bound to the task's own co_spawn, emitted only on the task's executor.
  auto link = std::make_shared<asio::cancellation_signal>();
  // Cleared by the awaiting coroutine itself when it resumes; a forward already on its way
  // keeps the link alive and finds the task done.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([link, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [link, type] { link->emit(type); });
    });
  }
  auto boxed = co_await asio::co_spawn(
      ex,
      [](std::shared_ptr<asio::cancellation_signal> link, Task<T> t) -> Task<std::optional<T>> {
        // On `ex` now: the task runs under the link's signal.
        co_return co_await asio::co_spawn(
            co_await asio::this_coro::executor,
            [](Task<T> t) -> Task<std::optional<T>> {
              co_return std::optional<T>(co_await std::move(t));
            }(std::move(t)),
            asio::bind_cancellation_slot(link->slot(), asio::use_awaitable));
      }(link, std::move(task)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return std::move(*boxed);
}

}  // namespace libp2p::detail
