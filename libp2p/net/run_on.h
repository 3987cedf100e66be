// Runs a coroutine on another executor (a strand, usually) and awaits its result there.
// asio's co_spawn needs a default-constructible result, which zv::Result is not, so the
// value travels in an optional. Include only in .cpp files: it pulls in co_spawn.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "libp2p/net/stream.h"

namespace libp2p::detail {

template <class T, class Executor>
Task<T> runOn(Executor ex, Task<T> task) {
  auto boxed = co_await boost::asio::co_spawn(
      ex,
      [](Task<T> t) -> Task<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(t));
      }(std::move(task)),
      boost::asio::use_awaitable);
  co_return std::move(*boxed);
}

}  // namespace libp2p::detail
