/*
 * Turns integers into varint bytes and back. encode sizes its buffer with encodedSize and leaves
 * the writing to append; decodePrefix holds the parsing loop, and decode only turns its incomplete
 * case into an error.
 */
#include "libp2p/multiformats/varint.h"

namespace libp2p::varint {

std::size_t encodedSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void append(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    // 300 becomes 0xAC 0x02: its low seven bits 0x2C with the high bit set, then 300 >> 7 = 2.
    out.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes encode(std::uint64_t v) {
  Bytes out;
  out.reserve(encodedSize(v));
  append(out, v);
  return out;
}

zv::Result<std::optional<Decoded>> decodePrefix(BytesView in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxBytes) return zv::makeError(zv::Errc::kInvalid, "varint too long");
    const std::uint8_t b = in[i];
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b & 0x80) continue;
    // A last byte of zero after another byte means the value fit in fewer bytes.
    if (b == 0 && i > 0) return zv::makeError(zv::Errc::kInvalid, "varint not minimally encoded");
    return std::optional<Decoded>(Decoded{value, i + 1});
  }
  // Nine bytes that all ask for another can't become valid, so waiting for more input would be
  // pointless.
  if (in.size() >= kMaxBytes) return zv::makeError(zv::Errc::kInvalid, "varint too long");
  return std::optional<Decoded>();
}

zv::Result<Decoded> decode(BytesView in) {
  auto r = decodePrefix(in);
  if (!r) return std::move(r).error();
  if (!r->has_value()) return zv::makeError(zv::Errc::kInvalid, "truncated varint");
  return **r;
}

}  // namespace libp2p::varint
