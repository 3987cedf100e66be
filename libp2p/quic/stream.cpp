/*
 * Buffers both directions of one QUIC stream between the coroutines that use it and the connection
 * that moves its packets. Incoming bytes wait in recv_ until readSome copies them out; written
 * bytes stay in send_ until acknowledged, tracked by stream offsets that keep sendBase_ <= acked_
 * <= sent_ <= written_. A wake-up through readable_ or writable_ carries no result: the waiter
 * loops and checks flags, buffers and deadline again.
 */
#include "libp2p/quic/internal.h"

namespace libp2p::quic::detail {

// ---- StreamImpl -------------------------------------------------------------------------

std::optional<Error> StreamImpl::readError() const {
  if (resetByPeer_) return closedError("stream reset");
  if (readStopped_) return closedError("stream closed");
  // A connection that closes after the peer's FIN is no read error: the stream is complete, so
  // readSome reports its end instead.
  if (conn_->isClosed() && !recvFin_) return zv::wrap(conn_->closeReason(), "connection closed");
  return std::nullopt;
}

std::optional<Error> StreamImpl::writeError() const {
  if (resetLocally_ || writeStopped_) return closedError("stream reset");
  if (finRequested_) return closedError("stream closed for writing");
  if (conn_->isClosed()) return zv::wrap(conn_->closeReason(), "connection closed");
  if (closedByStack_) return closedError("stream closed");
  return std::nullopt;
}

asio::awaitable<Result<size_t>> StreamImpl::readSome(std::span<uint8_t> buf) {
  auto keep = shared_from_this();
  for (;;) {
    // Unless the stream was reset or closed for reading, buffered bytes come before errors, FIN
    // and deadline, so data that arrived in time is still delivered afterwards.
    if (recvBytes_ > 0 && !resetByPeer_ && !readStopped_) {
      size_t n = 0;
      while (n < buf.size() && !recv_.empty()) {
        Bytes& front = recv_.front();
        size_t take = std::min(buf.size() - n, front.size() - recvFrontOffset_);
        std::memcpy(buf.data() + n, front.data() + recvFrontOffset_, take);
        n += take;
        recvFrontOffset_ += take;
        if (recvFrontOffset_ == front.size()) {
          recv_.pop_front();
          recvFrontOffset_ = 0;
        }
      }
      recvBytes_ -= n;
      conn_->consumed(id_, n);
      co_return n;
    }
    if (buf.empty()) co_return size_t{0};
    if (auto err = readError()) co_return *err;
    if (recvFin_) co_return size_t{0};
    if (Clock::now() >= readDeadline_)
      co_return makeError(Errc::kTimeout, "read deadline exceeded");
    if (!co_await readable_.wait()) co_return makeError(Errc::kCancelled, "read cancelled");
  }
}

asio::awaitable<Status> StreamImpl::write(std::span<const uint8_t> data) {
  auto keep = shared_from_this();
  const size_t limit = conn_->ep_->limits_.sendBuffer;
  while (!data.empty()) {
    if (auto err = writeError()) co_return *err;
    // Sent but unacknowledged bytes count too, since ngtcp2 may have to retransmit them from
    // send_. With a limit of 100, written_ 250 and acked_ 180, 70 are buffered and 30 more fit.
    size_t buffered = static_cast<size_t>(written_ - acked_);
    if (buffered >= limit) {
      if (Clock::now() >= writeDeadline_) {
        co_return makeError(Errc::kTimeout, "write deadline exceeded");
      }
      if (!co_await writable_.wait()) co_return makeError(Errc::kCancelled, "write cancelled");
      continue;
    }
    size_t n = std::min({data.size(), limit - buffered, kMaxChunk});
    send_.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    written_ += n;
    data = data.subspan(n);
    conn_->enqueueSend(this);
    conn_->scheduleFlush();
  }
  co_return Status{};
}

Status StreamImpl::closeWrite() {
  if (auto err = writeError()) return *err;
  finRequested_ = true;
  conn_->enqueueSend(this);
  conn_->scheduleFlush();
  return {};
}

size_t StreamImpl::dropReceived() {
  size_t n = recvBytes_;
  recv_.clear();
  recvFrontOffset_ = 0;
  recvBytes_ = 0;
  if (n > 0) conn_->consumed(id_, n);
  return n;
}

void StreamImpl::reset() {
  if (resetLocally_) return;
  resetLocally_ = true;
  writeStopped_ = true;
  readStopped_ = true;
  dropReceived();
  send_.clear();
  if (!conn_->isClosed() && !closedByStack_) {
    ngtcp2_conn_shutdown_stream(conn_->raw(), id_, 0);
    conn_->scheduleFlush();
  }
  readable_.notify();
  writable_.notify();
}

void StreamImpl::close() {
  // Queues a FIN, not a reset, so bytes already written still go out ahead of it.
  if (!finRequested_ && !writeStopped_) (void)closeWrite();
  if (!readStopped_) {
    readStopped_ = true;
    dropReceived();
    if (!recvFin_ && !resetByPeer_ && !conn_->isClosed() && !closedByStack_) {
      ngtcp2_conn_shutdown_stream_read(conn_->raw(), id_, 0);
      conn_->scheduleFlush();
    }
    readable_.notify();
  }
}

void StreamImpl::abandon() {
  cancelTimers();
  // A stream dropped half-way is reset; one that was closed finishes sending on its own.
  if (!finRequested_ && !resetLocally_) {
    reset();
  } else if (!readStopped_) {
    readStopped_ = true;
    dropReceived();
  }
}

void StreamImpl::onData(const uint8_t* data, size_t len, bool fin) {
  if (readStopped_ || resetByPeer_) {
    // Discarded bytes are reported as consumed too, just like those a reader takes.
    conn_->consumed(id_, len);
  } else if (len > 0) {
    recv_.emplace_back(data, data + len);
    recvBytes_ += len;
  }
  if (fin) recvFin_ = true;
  readable_.notify();
}

void StreamImpl::onAcked(uint64_t upTo) {
  if (upTo <= acked_) return;
  acked_ = upTo;
  // Frees whole chunks only. With chunks of 100 and 50 bytes from offset 0 and upTo 120, the first
  // goes and sendBase_ becomes 100; the second ends at 150 and stays.
  while (!send_.empty() && sendBase_ + send_.front().size() <= acked_) {
    sendBase_ += send_.front().size();
    send_.pop_front();
  }
  writable_.notify();
}

void StreamImpl::onPeerReset() {
  resetByPeer_ = true;
  dropReceived();
  readable_.notify();
}

// A cancelled wait ends with an error code, which skips the notify in setDeadline, so callers wake
// the waiters themselves.
void StreamImpl::cancelTimers() {
  readTimer_.cancel();
  writeTimer_.cancel();
}

void StreamImpl::onClosedByStack() {
  closedByStack_ = true;
  cancelTimers();
  readable_.notify();
  writable_.notify();
}

void StreamImpl::onConnectionClosed() {
  cancelTimers();
  readable_.notify();
  writable_.notify();
}

bool StreamImpl::unsent(ngtcp2_vec* vecs, size_t& nvec, uint64_t& total) const {
  nvec = 0;
  total = 0;
  uint64_t offset = sendBase_;
  for (const Bytes& chunk : send_) {
    uint64_t end = offset + chunk.size();
    if (end > sent_) {
      // The vectors are full with bytes left over; false tells the caller that a FIN cannot follow
      // this batch.
      if (nvec == kMaxVecs) return false;
      // Skips the sent part of a chunk: with sent_ 120 and a 50-byte chunk at offset 100, skip is
      // 20 and 30 bytes remain.
      uint64_t skip = sent_ > offset ? sent_ - offset : 0;
      vecs[nvec].base = const_cast<uint8_t*>(chunk.data()) + skip;
      vecs[nvec].len = chunk.size() - skip;
      total += vecs[nvec].len;
      nvec++;
    }
    offset = end;
  }
  return true;
}

void StreamImpl::onSent(ngtcp2_ssize datalen, bool fin) {
  // ngtcp2 reports -1 when a packet carried no stream data, and 0 with a bare FIN.
  if (datalen > 0) sent_ += static_cast<uint64_t>(datalen);
  if (fin) finSent_ = true;
}

}  // namespace libp2p::quic::detail
