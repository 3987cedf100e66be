#include "p2p/base/stream_watch.h"

#include <boost/asio/steady_timer.hpp>

namespace zv::p2p {

struct StreamWatch::State {
  explicit State(boost::asio::any_io_executor ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  libp2p::StreamPtr stream;
  bool stopped = false;  // only on the timer's executor or before start
};

StreamWatch::StreamWatch(boost::asio::any_io_executor ex, libp2p::StreamPtr s,
                         libp2p::Clock::time_point deadline, ContextPtr ctx)
    : st_(std::make_shared<State>(ex)) {
  st_->stream = s;
  st_->timer.expires_at(deadline);
  st_->timer.async_wait([st = st_](const boost::system::error_code& ec) {
    if (!ec && !st->stopped && st->stream) st->stream->reset();
  });
  if (ctx) {
    // reset() may be called from any thread; the weak stream keeps a finished watch inert.
    std::weak_ptr<libp2p::Stream> weak = s;
    reg_ = ctx->onCancel([weak] {
      if (auto p = weak.lock()) p->reset();
    });
  }
}

StreamWatch::~StreamWatch() { stop(); }

void StreamWatch::stop() {
  reg_.reset();
  if (!st_) return;
  st_->stopped = true;
  st_->timer.cancel();
  st_->stream.reset();
  st_.reset();
}

}  // namespace zv::p2p
