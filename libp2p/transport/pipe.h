// The byte pipes a secure, multiplexed connection runs over: a TCP socket, or later a
// stream through a relay. Only the connection's own strand calls a pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"
#include "libp2p/net/stream.h"

namespace libp2p {

class Pipe {
 public:
  virtual ~Pipe() = default;
  // Reads at least one byte; 0 at end of stream. Errors: kClosed, kIo.
  virtual Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;
  virtual Task<zv::Status> write(BytesView data) = 0;
  virtual void close() = 0;
};

// A pipe over a libp2p stream, as a relayed circuit is: close() resets the stream.
std::unique_ptr<Pipe> pipeOverStream(StreamPtr s);

// Record protection between the pipe and the muxer (Noise transport messages). Both calls
// work on the caller's buffers, so the hot path neither allocates nor zero-fills. seal() and
// open() keep separate state: one thread may seal while another opens.
class FrameCipher {
 public:
  virtual ~FrameCipher() = default;
  // Wire bytes that seal() writes for `plainSize` bytes of plaintext.
  virtual std::size_t sealedSize(std::size_t plainSize) const = 0;
  // Writes the wire form of `plain` to `out`, which holds sealedSize(plain.size()) bytes.
  virtual zv::Status seal(BytesView plain, std::uint8_t* out) = 0;
  // Opens the complete records at the start of `wire` in place and appends a view of each
  // record's plaintext (inside `wire`) to `plains`; returns the bytes used. An incomplete
  // record at the end is left for the caller to complete with the next bytes read.
  virtual zv::Result<std::size_t> open(std::span<std::uint8_t> wire,
                                       std::vector<BytesView>& plains) = 0;
  // The bytes of the complete records at the start of `wire` (what open() would use),
  // found from the framing alone.
  virtual std::size_t completeRecords(BytesView wire) const = 0;
  // The largest record on the wire: a read buffer must hold at least one.
  virtual std::size_t maxRecordSize() const = 0;
};

}  // namespace libp2p
