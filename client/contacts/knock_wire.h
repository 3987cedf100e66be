// The knock protocol "/halvik/knock/1.0.0" on the wire: the knocker sends one KnockReq frame,
// the knocked machine answers one KnockAck frame. A frame is a 4-byte big-endian length
// (1 to 16,777,216) and that many bytes of JSON.
//
// FrameReader takes bytes as they come and never asks for more than the frame still needs,
// so the stream is never read past it; its buffer grows with what arrives, so a length alone
// cannot make it hold 16 MiB. The coroutines move bytes between a stream and it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/wire/peer_records.h"
#include "libp2p/net/stream.h"

namespace zv::contacts {

inline constexpr std::string_view kKnockProtocol = "/halvik/knock/1.0.0";

class FrameReader {
 public:
  // Bytes still needed: the rest of the length, then the rest of the payload; 0 when done.
  std::size_t wanted() const;
  // Takes bytes from the front of `bytes`, never past the end of the frame, and returns how
  // many it took.
  // Errors (after which the reader is spent): "empty json frame" (kProtocol) and
  // "json frame too large: <n> bytes" (kTooLarge).
  Result<std::size_t> feed(std::span<const std::uint8_t> bytes);
  bool done() const { return haveLength_ && payload_.size() == length_; }
  bool started() const { return headerUsed_ > 0; }
  // The payload of a complete frame.
  const std::string& payload() const { return payload_; }

 private:
  std::uint8_t header_[4] = {};
  std::size_t headerUsed_ = 0;
  bool haveLength_ = false;
  std::uint32_t length_ = 0;
  std::string payload_;
};

// Reads one frame's payload. Errors: the stream's, "EOF" / "unexpected EOF" (kClosed) when it
// ends before or inside the frame, and the FrameReader's.
libp2p::Task<Result<std::string>> readFrame(libp2p::Stream& s);
// Writes one frame holding the JSON text (one write).
libp2p::Task<Status> writeFrame(libp2p::Stream& s, std::string json);

// The records of a frame's payload. Errors: not JSON, or a field of the wrong type.
Result<wire::KnockReq> decodeKnockReq(std::string_view payload);
Result<wire::KnockAck> decodeKnockAck(std::string_view payload);

}  // namespace zv::contacts
