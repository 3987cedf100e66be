/*
 * Converts between bytes and base58 text by long multiplication on a growing number kept least
 * significant digit first. Each input symbol updates all digits so far, which makes the work
 * quadratic. Leading zeros have no weight in the number, so both directions count them first and
 * write them out separately.
 */
#include "libp2p/multiformats/base58.h"

#include <array>

namespace libp2p {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps a character code to its digit value, with -1 for characters outside the alphabet. It is
// built at compile time from kAlphabet, so the two cannot disagree.
constexpr std::array<std::int8_t, 256> makeIndex() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kIndex = makeIndex();

}  // namespace

std::string base58Encode(BytesView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first. log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((data.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    for (auto& d : digits) {
      // Multiplies the number by 256 and adds the new byte. For bytes 01 00 the digits go from [1]
      // to [24, 4], since 256 = 4 * 58 + 24, and the text is "5R".
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

zv::Result<Bytes> base58Decode(std::string_view text) {
  if (text.size() > kMaxBase58Text) {
    return zv::makeError(zv::Errc::kInvalid, "base58 text too long");
  }
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  Bytes bytes;  // least significant first
  bytes.reserve(text.size());
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast keeps characters above 127 from becoming negative indexes where char is signed.
    const int v = kIndex[static_cast<std::uint8_t>(text[i])];
    if (v < 0) return zv::makeError(zv::Errc::kInvalid, "invalid base58 character");
    unsigned carry = static_cast<unsigned>(v);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace libp2p
