/*
 * Joins two stream ends through a pair of shared byte queues, one per direction, so each end's
 * outgoing queue is the other's incoming one. Reads and writes loop: they check the queue's state,
 * move what they can, or park on a timer until the other end or a deadline change cancels it. A
 * wake-up carries no result, so the loop checks everything again. Nothing is locked, which is why
 * both ends must share one thread.
 */
#include "p2p/speedwire/memory_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace zv::speedwire {
namespace {

using libp2p::Task;

namespace asio = boost::asio;
constexpr std::size_t kMaxBuffered = 4 * 1024 * 1024;

// One direction of the pair.
struct Pipe {
  std::deque<std::uint8_t> data;
  bool eof = false;    // the writer closed its side
  bool reset = false;  // either side aborted
  // Points at a timer inside the waiting coroutine's frame, and is null while nobody waits. There
  // is one slot per side, so a direction supports one waiting reader and one waiting writer.
  asio::steady_timer* readerWait = nullptr;
  asio::steady_timer* writerWait = nullptr;

  void wakeReader() {
    if (readerWait) readerWait->cancel();
  }
  void wakeWriter() {
    if (writerWait) writerWait->cancel();
  }
};

// Waits until `slot`'s timer is cancelled or `until` passes.
Task<void> waitOn(asio::steady_timer*& slot, libp2p::Clock::time_point until) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(until);
  slot = &t;
  // Cancelling completes the wait with an error code; as_tuple returns it as a value instead of
  // throwing, so the slot is still cleared below.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  slot = nullptr;
}

class MemoryStream final : public libp2p::Stream {
 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryStream() override {
    // Dropping an end without close() aborts both directions; closeWrite() alone does not prevent
    // that.
    if (!closed_) reset();
  }

  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    for (;;) {
      // Reset is tested before the data, so an abort discards buffered bytes, while eof is tested
      // after it, so the reader drains the queue first.
      if (in_->reset) co_return makeError(Errc::kClosed, "stream reset");
      if (!in_->data.empty()) {
        std::size_t n = std::min(buf.size(), in_->data.size());
        std::copy_n(in_->data.begin(), n, buf.begin());
        in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
        in_->wakeWriter();
        co_return n;
      }
      if (in_->eof || readClosed_) co_return std::size_t{0};
      if (libp2p::Clock::now() >= readDeadline_) {
        co_return makeError(Errc::kTimeout, "read deadline passed");
      }
      co_await waitOn(in_->readerWait, readDeadline_);
    }
  }

  Task<Status> write(libp2p::BytesView data) override {
    while (!data.empty()) {
      if (out_->reset) co_return makeError(Errc::kClosed, "stream reset");
      if (out_->eof) co_return makeError(Errc::kClosed, "stream closed for writing");
      if (out_->data.size() >= kMaxBuffered) {
        if (libp2p::Clock::now() >= writeDeadline_) {
          co_return makeError(Errc::kTimeout, "write deadline passed");
        }
        co_await waitOn(out_->writerWait, writeDeadline_);
        continue;
      }
      // With 100 bytes of room, a 300-byte write queues 100, then waits with 200 left.
      std::size_t n = std::min(data.size(), kMaxBuffered - out_->data.size());
      out_->data.insert(out_->data.end(), data.begin(),
                        data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      out_->wakeReader();
    }
    co_return okStatus();
  }

  void closeWrite() override {
    out_->eof = true;
    out_->wakeReader();
  }
  void close() override {
    closed_ = true;
    closeWrite();
    readClosed_ = true;
    in_->data.clear();
    in_->wakeWriter();
  }
  void reset() override {
    closed_ = true;
    in_->reset = out_->reset = true;
    in_->wakeReader();
    in_->wakeWriter();
    out_->wakeReader();
    out_->wakeWriter();
  }
  void setReadDeadline(libp2p::Clock::time_point t) override {
    readDeadline_ = t;
    // A parked reader still has the old expiry, so it is woken to wait again with the new one.
    in_->wakeReader();
  }
  void setWriteDeadline(libp2p::Clock::time_point t) override {
    writeDeadline_ = t;
    out_->wakeWriter();
  }
  std::shared_ptr<libp2p::Connection> connection() const override { return nullptr; }

 private:
  std::shared_ptr<Pipe> in_, out_;
  bool closed_ = false, readClosed_ = false;
  libp2p::Clock::time_point readDeadline_ = libp2p::kNoDeadline;
  libp2p::Clock::time_point writeDeadline_ = libp2p::kNoDeadline;
};

}  // namespace

std::pair<libp2p::StreamPtr, libp2p::StreamPtr> memoryStreamPair() {
  auto ab = std::make_shared<Pipe>();
  auto ba = std::make_shared<Pipe>();
  return {std::make_shared<MemoryStream>(ba, ab), std::make_shared<MemoryStream>(ab, ba)};
}

}  // namespace zv::speedwire
