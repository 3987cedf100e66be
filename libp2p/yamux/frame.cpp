/*
 * Converts a frame header to its 12 wire bytes and back. Values are split and joined by shifts, so
 * the result does not depend on the host's byte order.
 */
#include "libp2p/yamux/frame.h"

#include <string>

namespace libp2p::yamux {

namespace {
void put16(std::uint8_t* p, uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a first byte of 128 or more would
  // overflow when shifted by 24.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
}  // namespace

void encodeHeader(const Header& h, std::uint8_t* out) {
  out[0] = std::uint8_t{kVersion};
  out[1] = std::uint8_t(h.type);
  put16(out + 2, h.flags);
  put32(out + 4, h.streamId);
  put32(out + 8, h.length);
}

std::array<std::uint8_t, kHeaderSize> encodeHeader(const Header& h) {
  // Left uninitialised because the other overload writes all of it: 1 + 1 + 2 + 4 + 4 bytes.
  std::array<std::uint8_t, kHeaderSize> out;
  encodeHeader(h, out.data());
  return out;
}

zv::Result<Header> decodeHeader(std::span<const std::uint8_t, kHeaderSize> in) {
  if (in[0] != std::uint8_t{kVersion}) {
    return zv::makeError(zv::Errc::kProtocol,
                         "yamux: unsupported version " + std::to_string(int(in[0])));
  }
  auto type = uint8_t(in[1]);
  // Checked before the cast, so a Header never carries a type outside the enum.
  if (type > uint8_t(FrameType::kGoAway)) {
    return zv::makeError(zv::Errc::kProtocol, "yamux: unknown frame type " + std::to_string(type));
  }
  Header h;
  h.type = FrameType(type);
  h.flags = uint16_t(uint16_t(in[2]) << 8 | uint16_t(in[3]));
  h.streamId = get32(in.data() + 4);
  h.length = get32(in.data() + 8);
  return h;
}

}  // namespace libp2p::yamux
