// Resets a stream when a deadline passes or a context ends before the work on it is done.
// Stopping the watch (or dropping it) ends it without touching the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "core/base/context.h"
#include "libp2p/net/stream.h"

namespace zv::p2p {

class StreamWatch {
 public:
  StreamWatch(boost::asio::any_io_executor ex, libp2p::StreamPtr s,
              libp2p::Clock::time_point deadline, ContextPtr ctx);
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;
  void stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
  Context::Registration reg_;
};

// Closes a stream or a host when it goes out of scope.
class StreamCloser {
 public:
  explicit StreamCloser(libp2p::StreamPtr s) : s_(std::move(s)) {}
  ~StreamCloser() { s_->close(); }
  StreamCloser(const StreamCloser&) = delete;
  StreamCloser& operator=(const StreamCloser&) = delete;

 private:
  libp2p::StreamPtr s_;
};

}  // namespace zv::p2p
