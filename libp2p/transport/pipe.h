// The byte pipes a secure, multiplexed connection runs over: a TCP socket, or later a
// stream through a relay. Only the connection's own strand calls a pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/base/result.h"
#include "libp2p/host/stream.h"
#include "libp2p/multiformats/bytes.h"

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

// Record protection between the pipe and the muxer (Noise transport messages).
class FrameCipher {
 public:
  virtual ~FrameCipher() = default;
  // Appends the wire form of `plain`.
  virtual zv::Status seal(BytesView plain, Bytes& wire) = 0;
  // Consumes `wire` (keeping a partial record for later) and appends the plaintext.
  virtual zv::Status open(BytesView wire, Bytes& plain) = 0;
};

}  // namespace libp2p
