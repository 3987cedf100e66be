/*
 * Puts a base's prefix character in front of encoded bytes and, on decoding, picks the decoder
 * from that character. Base58 and base32 are delegated, while base64 and base16 are handled here.
 * The two base64 variants share one pair of functions and differ only in the alphabet passed in,
 * so encoder and decoder must be given the same one.
 */
#include "libp2p/multiformats/multibase.h"

#include "core/text/base32.h"
#include "libp2p/multiformats/base58.h"

namespace libp2p::multibase {
namespace {

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Encode(BytesView data, std::string_view alphabet) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // Old bits are pushed off the top of the buffer; only the low `bits` bits still count, and
    // there are never more than 12 of them.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(buffer >> bits) & 63]);
    }
  }
  // The last group is filled with zero bits on the right. Bytes fb ff give 62, 63 and then 1111
  // padded to 111100, which is 60, so the base64url text is "-_8".
  if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

zv::Result<Bytes> base64Decode(std::string_view text, std::string_view alphabet) {
  // One character beyond a multiple of four would hold only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return zv::makeError(zv::Errc::kInvalid, "invalid base64 length");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) {
      return zv::makeError(zv::Errc::kInvalid, "invalid base64 character");
    }
    buffer = (buffer << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Leftover bits must be zero so that each byte string has just one accepted text. "-_8" decodes,
  // but "-_9" ends in the bits 01 and is refused, although it would give the same two bytes.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return zv::makeError(zv::Errc::kInvalid, "invalid base64 trailing bits");
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

zv::Result<Bytes> base16Decode(std::string_view text) {
  if (text.size() % 2) return zv::makeError(zv::Errc::kInvalid, "invalid base16 length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    // hexValue returns -1 for a bad digit, so this check must come before the two halves are
    // combined.
    if (hi < 0 || lo < 0) return zv::makeError(zv::Errc::kInvalid, "invalid base16 character");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string encode(Base base, BytesView data) {
  // The enumerator's value is the prefix character itself, so a new base needs its letter there
  // and a case in both switches.
  std::string out(1, static_cast<char>(base));
  switch (base) {
    case Base::kBase58Btc:
      out += base58Encode(data);
      break;
    case Base::kBase32:
      out += zv::text::base32Encode(data);
      break;
    case Base::kBase16:
      for (std::uint8_t b : data) {
        out.push_back("0123456789abcdef"[b >> 4]);
        out.push_back("0123456789abcdef"[b & 15]);
      }
      break;
    case Base::kBase64:
      out += base64Encode(data, kB64);
      break;
    case Base::kBase64Url:
      out += base64Encode(data, kB64Url);
      break;
  }
  return out;
}

zv::Result<Bytes> decode(std::string_view text) {
  // Must come first, because text[0] and substr(1) need at least one character.
  if (text.empty()) return zv::makeError(zv::Errc::kInvalid, "empty multibase text");
  const std::string_view rest = text.substr(1);
  switch (text[0]) {
    case 'z':
      return base58Decode(rest);
    // Both prefixes use the same decoder, which reads either case, so the case of the letters need
    // not agree with the prefix.
    case 'b':
    case 'B':
      return zv::text::base32Decode(rest);
    case 'f':
    case 'F':
      return base16Decode(rest);
    case 'm':
      return base64Decode(rest, kB64);
    case 'u':
      return base64Decode(rest, kB64Url);
    default:
      return zv::makeError(zv::Errc::kUnsupported,
                           "unsupported multibase prefix '" + std::string(1, text[0]) + "'");
  }
}

}  // namespace libp2p::multibase
