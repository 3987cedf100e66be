// A Stream is one ordered, bidirectional byte stream inside a Connection (a yamux stream, a
// QUIC stream, a stream through a relay). Streams from the Host already carry the protocol
// agreed by multistream-select.
//
// Operations are coroutines; call them from any executor. At most one readSome and one
// write may be pending at a time on a stream (one reader task, one writer task); close,
// closeWrite, reset and the deadline setters may be called from any thread at any time.
// Destroying a Stream that was neither closed nor reset resets it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

template <class T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

class Connection;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (which must not be empty). 0 means end of stream:
  // the peer closed its writing side and everything it sent was read.
  // Errors: kClosed ("stream reset", "connection closed"), kTimeout when the read deadline
  // passes (the stream stays usable after a later deadline is set).
  virtual Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;

  // Writes all of `data`, waiting for flow control. Errors as for readSome, and kClosed
  // "stream closed for writing" after closeWrite/close.
  virtual Task<zv::Status> write(BytesView data) = 0;

  // Half-close: the peer reads end of stream after the data written so far. Reading goes on.
  virtual void closeWrite() = 0;
  // Closes both directions: our side is closed for writing and unread data is dropped.
  virtual void close() = 0;
  // Aborts both directions at once; the peer sees a reset. Pending operations fail.
  virtual void reset() = 0;

  // Deadlines for pending and later operations; kNoDeadline removes one.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  virtual std::shared_ptr<Connection> connection() const = 0;
  // The muxer's id of the stream, unique among the streams of its connection
  // (Connection::streamIds() lists those open); 0 where the stream has no muxer id.
  virtual std::uint64_t id() const { return 0; }

  // The protocol agreed for this stream ("" before negotiation). Set once by whoever
  // negotiated it, before the stream is handed on.
  const std::string& protocol() const { return protocol_; }
  void setProtocol(std::string p) { protocol_ = std::move(p); }

 private:
  std::string protocol_;
};

using StreamPtr = std::shared_ptr<Stream>;

// Reads exactly buf.size() bytes. Errors: those of readSome, kClosed "unexpected end of
// stream" when the stream ends first.
Task<zv::Status> readExact(Stream& s, std::span<std::uint8_t> buf);
// Reads until end of stream; kTooLarge when more than `limit` bytes arrive.
Task<zv::Result<Bytes>> readToEnd(Stream& s, std::size_t limit);
// A message prefixed by its uvarint length (the framing identify and most libp2p
// protocols use). kTooLarge when the length is over `limit`.
Task<zv::Result<Bytes>> readDelimited(Stream& s, std::size_t limit);
Task<zv::Status> writeDelimited(Stream& s, BytesView message);

}  // namespace libp2p
