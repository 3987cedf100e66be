/*
 * Converts between bytes and base32 text by shifting them through a small bit buffer, 8 bits on
 * one side and 5 on the other. Decoding accepts just the spelling the encoder could produce, apart
 * from letter case.
 */
#include "core/text/base32.h"

namespace zv::text {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

int value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole characters: 1 byte needs (8 + 4) / 5 = 2.
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Fills the last character with zero bits: byte 0x66 gives 12 and 24, "my".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::vector<std::uint8_t>> base32Decode(std::string_view text) {
  // Valid unpadded lengths leave 0, 2, 4, 5 or 7 characters in the last group of 8.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return zv::makeError(zv::Errc::kInvalid, "invalid base32 length");
    default:
      break;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return zv::makeError(zv::Errc::kInvalid, "invalid base32 character");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Refuses a second spelling of the same bytes: "mz" leaves the bits 01 where "my" leaves 00.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return zv::makeError(zv::Errc::kInvalid, "invalid base32 trailing bits");
  }
  return out;
}

}  // namespace zv::text
