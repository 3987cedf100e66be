/*
 * Passes encoding on to the core text library and decodes here with a bit buffer that takes in 5
 * bits per character and gives out a byte whenever 8 are ready.
 */
#include "client/access/base32.h"

#include <cstring>

#include "core/text/base32.h"

namespace zv::access::detail {

namespace {
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32Lower(std::span<const std::uint8_t> bytes) {
  return zv::text::base32Encode(bytes);
}

std::optional<std::vector<std::uint8_t>> base32DecodeUpper(std::string_view text) {
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = valueOf(c);
    if (v < 0) return std::nullopt;
    // Written bits are not cleared: they shift out at the top of the buffer or are cut by the byte
    // cast. "ME" is 12 then 4, ten bits in all, giving 0x61 and two bits that are dropped.
    buffer = (buffer << 5) | std::uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(std::uint8_t(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace zv::access::detail
