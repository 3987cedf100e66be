// The yamux frame header: 12 bytes in network byte order.
//
//   version(1)=0 | type(1) | flags(2) | stream id(4) | length(4)
//
// For Data frames `length` counts the payload bytes that follow; for WindowUpdate it is the
// window delta, for Ping an opaque value echoed back, for GoAway the error code. Decoding
// checks the version and the type and nothing else: what a header means for a session is
// the session's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/result.h"

namespace libp2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace flags {
inline constexpr uint16_t kSyn = 0x1;
inline constexpr uint16_t kAck = 0x2;
inline constexpr uint16_t kFin = 0x4;
inline constexpr uint16_t kRst = 0x8;
}  // namespace flags

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;

  bool has(uint16_t f) const { return (flags & f) != 0; }
  friend bool operator==(const Header&, const Header&) = default;
};

std::array<std::uint8_t, kHeaderSize> encodeHeader(const Header& h);
void encodeHeader(const Header& h, std::uint8_t* out);  // writes kHeaderSize bytes

// Needs exactly kHeaderSize bytes (the caller collects them). Errors: unknown version or type.
zv::Result<Header> decodeHeader(std::span<const std::uint8_t, kHeaderSize> in);

}  // namespace libp2p::yamux
