// One JSON record at a time over a libp2p stream, and a way to run blocking work (an owner's
// decision) from a stream handler without stalling the connection's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <thread>

#include "client/access/auth_records.h"
#include "libp2p/net/stream.h"

namespace zv::authnet {

// Reads exactly one JSON value (an object or array). Errors: those of the stream, kClosed
// "unexpected end of stream" when it ends first, kTooLarge past the limit, kProtocol when the
// value does not start like a record.
libp2p::Task<Result<std::string>> readJsonValue(libp2p::Stream& s,
                                                std::size_t limit = access::kAuthRecordLimit);
libp2p::Task<Status> writeText(libp2p::Stream& s, std::string text);

// Runs fn on a thread of its own and resumes the caller on its executor with the result.
// The caller's io_context is kept running until fn has returned. (Callers keep the function
// in a named variable: GCC 12 mishandles temporaries inside a co_await expression.)
template <class T>
auto offThread(std::function<T()> fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, std::function<T()> fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([fn = std::move(fn), work = std::move(work), h = std::move(handler)]() mutable {
          T v = fn();
          auto ex = work.get_executor();
          asio::post(
              ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
        }).detach();
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace zv::authnet
