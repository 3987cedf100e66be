/*
 * Wraps a stream so that the bytes moved through it are reported to a callback in batches. Reads
 * and writes pass to the inner stream first and add to two atomic counters on success; a counter
 * that reaches the bound, or the end of the stream, empties both into the sink. countPeerStream()
 * adds the remote peer and a channel name to each report.
 */
#include "p2p/base/byte_count.h"

#include <atomic>

#include "p2p/base/p2p.h"

namespace zv::p2p {

namespace {

class CountingStream final : public libp2p::Stream {
 public:
  CountingStream(libp2p::StreamPtr inner, ByteSink sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {
    setProtocol(inner_->protocol());
  }
  // The members outlive this body, so the sink can still be called for bytes that no earlier flush
  // took.
  ~CountingStream() override { flush(); }

  libp2p::Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_->readSome(buf);
    // fetch_add returns the value before the addition, so *n is added again to get the new total.
    // With 1,048,000 held, a read of 1,000 gives 1,049,000, which is past 1,048,576 and flushes.
    if (n && *n > 0 && read_.fetch_add(*n) + *n >= kByteCountFlush) flush();
    co_return n;
  }
  libp2p::Task<Status> write(libp2p::BytesView data) override {
    auto st = co_await inner_->write(data);
    // Counted only after the write succeeded; a failed write adds nothing.
    if (st && !data.empty() && written_.fetch_add(data.size()) + data.size() >= kByteCountFlush) {
      flush();
    }
    co_return st;
  }
  void closeWrite() override { inner_->closeWrite(); }
  void close() override {
    inner_->close();
    // Bytes counted after this flush are picked up by a later one, at the latest in the
    // destructor.
    flush();
  }
  void reset() override {
    inner_->reset();
    flush();
  }
  void setReadDeadline(libp2p::Clock::time_point t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(libp2p::Clock::time_point t) override { inner_->setWriteDeadline(t); }
  std::shared_ptr<libp2p::Connection> connection() const override { return inner_->connection(); }
  std::uint64_t id() const override { return inner_->id(); }

 private:
  // Takes what piled up; each byte is handed on once even when two threads flush together.
  void flush() {
    // Each exchange is atomic, but the pair is not. When two threads flush at once, one may get
    // the reads and the other the writes, or one gets two zeros and stays silent.
    const auto r = read_.exchange(0), w = written_.exchange(0);
    if (r > 0 || w > 0) sink_(r, w);
  }

  const libp2p::StreamPtr inner_;
  const ByteSink sink_;
  std::atomic<std::uint64_t> read_{0}, written_{0};
};

}  // namespace

libp2p::StreamPtr countBytes(libp2p::StreamPtr s, ByteSink sink) {
  if (!sink || !s) return s;
  return std::make_shared<CountingStream>(std::move(s), std::move(sink));
}

std::string connChannel(const libp2p::Stream& s) {
  auto c = s.connection();
  // A stream without a connection is called "direct".
  return c && IsRelayConn(*c) ? "relay" : "direct";
}

libp2p::StreamPtr countPeerStream(libp2p::StreamPtr s, std::string channel,
                                  const PeerBytes& count) {
  if (!count || !s) return s;
  // Fetched before `s` is moved away below. The callback keeps the peer id rather than the
  // connection, so counting does not hold the connection open.
  auto c = s->connection();
  if (!c) return s;
  return countBytes(std::move(s), [count, peer = c->remotePeer(), channel = std::move(channel)](
                                      std::uint64_t read, std::uint64_t written) {
    count(peer, channel, read, written);
  });
}

}  // namespace zv::p2p
