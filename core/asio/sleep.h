// Waits of periodic tasks. Both end early, with false, when the context is cancelled.
// Include only where coroutines are used: this header pulls in Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/base/context.h"

namespace zv {

// True when the whole duration passed; false when ctx was cancelled first.
boost::asio::awaitable<bool> sleepCtx(ContextPtr ctx, std::chrono::steady_clock::duration d);

}  // namespace zv
