/*
 * Turns a circle token and a nonce into an app code and reads app and browser codes back. Encoding
 * picks the compact layout when the token survives a base32 round trip and the long layout
 * otherwise; the first payload byte tells decodeInvite which one it has. Both kinds of code reduce
 * to the same invite key through nonceKey, and presentedInviteKey uses that to turn whatever text
 * a device was handed into what it presents.
 */
#include "client/access/invite_code.h"

#include <fmt/format.h>

#include <vector>

#include "client/access/base32.h"
#include "client/access/text_util.h"
#include "core/text/space.h"

namespace zv::access {

namespace {
constexpr std::string_view kAppPrefix = "qfi1";
constexpr std::string_view kBrowserPrefix = "qfb1";
constexpr std::uint8_t kCompactLayout = 0x01;
constexpr std::uint8_t kLongLayout = 0x02;
constexpr std::size_t kCompactTokenBytes = 20;
// 1 + 20 + 10 = 31 bytes; decodeInvite accepts no other size for this layout.
constexpr std::size_t kCompactPayload = 1 + kCompactTokenBytes + kInviteNonceSize;

// The part after a prefix matched in any case, or nothing.
std::optional<std::string_view> afterPrefix(std::string_view code, std::string_view prefix) {
  // The result is a view into the caller's text, so it must not outlive it.
  code = text::trimAsciiSpace(code);
  if (code.size() < prefix.size() ||
      detail::toLowerAscii(code.substr(0, prefix.size())) != prefix) {
    return std::nullopt;
  }
  return code.substr(prefix.size());
}
}  // namespace

std::optional<std::array<std::uint8_t, 20>> compactCircleToken(std::string_view token) {
  if (token.size() != 32) return std::nullopt;
  auto bytes = detail::base32DecodeUpper(detail::toUpperAscii(token));
  if (!bytes || bytes->size() != kCompactTokenBytes) return std::nullopt;
  // Decoding rebuilds the token by encoding these bytes, so a token that would come back
  // different, other than in case, must take the long layout.
  if (detail::base32Lower(*bytes) != detail::toLowerAscii(token)) return std::nullopt;
  std::array<std::uint8_t, 20> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<std::string> encodeInvite(std::string_view circleToken,
                                 std::span<const std::uint8_t> nonce) {
  if (nonce.size() != kInviteNonceSize) {
    return makeError(Errc::kInvalid, fmt::format("invite nonce is {} bytes, want {}", nonce.size(),
                                                 kInviteNonceSize));
  }
  std::vector<std::uint8_t> payload;
  if (auto compact = compactCircleToken(circleToken)) {
    payload.push_back(kCompactLayout);
    payload.insert(payload.end(), compact->begin(), compact->end());
  } else {
    // The length travels in one byte; 256 would wrap to 0.
    if (circleToken.size() > 255) {
      return makeError(Errc::kTooLarge,
                       fmt::format("circle token is {} characters, too long to put in an invite",
                                   circleToken.size()));
    }
    payload.push_back(kLongLayout);
    payload.push_back(std::uint8_t(circleToken.size()));
    // Copied byte for byte, so case and embedded zero bytes survive. A 3-character token makes a
    // payload of 2 + 3 + 10 = 15 bytes.
    payload.insert(payload.end(), circleToken.begin(), circleToken.end());
  }
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  return std::string(kAppPrefix) + detail::base32Lower(payload);
}

std::optional<DecodedInvite> decodeInvite(std::string_view code) {
  auto rest = afterPrefix(code, kAppPrefix);
  if (!rest) return std::nullopt;
  auto payload = detail::base32DecodeUpper(detail::toUpperAscii(*rest));
  // The layout byte is read next, so an empty payload has to be turned away first.
  if (!payload || payload->empty()) return std::nullopt;
  const auto& p = *payload;
  DecodedInvite out;
  std::size_t nonceAt = 0;
  if (p[0] == kCompactLayout && p.size() == kCompactPayload) {
    out.circleToken = detail::base32Lower(std::span(p).subspan(1, kCompactTokenBytes));
    nonceAt = 1 + kCompactTokenBytes;
  } else if (p[0] == kLongLayout && p.size() >= 2 + kInviteNonceSize &&
             p.size() == std::size_t(p[1]) + 2 + kInviteNonceSize) {
    // The total was checked against p[1] + 12, so these ranges stay inside the payload: with a
    // length of 3, the token is at 2 to 4 and the nonce starts at 5.
    out.circleToken.assign(p.begin() + 2, p.begin() + 2 + p[1]);
    nonceAt = 2 + p[1];
  } else {
    return std::nullopt;
  }
  std::copy(p.begin() + nonceAt, p.begin() + nonceAt + kInviteNonceSize, out.nonce.begin());
  return out;
}

std::string nonceKey(std::span<const std::uint8_t> nonce) { return detail::base32Lower(nonce); }

std::optional<std::string> decodeBrowserInvite(std::string_view code) {
  auto rest = afterPrefix(code, kBrowserPrefix);
  if (!rest) return std::nullopt;
  auto bytes = detail::base32DecodeUpper(detail::toUpperAscii(*rest));
  if (!bytes || bytes->size() != kInviteNonceSize) return std::nullopt;
  std::string key = nonceKey(*bytes);
  // Only the exact text that encoding would produce passes, in any case, so each key has one
  // spelling.
  if (key != detail::toLowerAscii(*rest)) return std::nullopt;
  return key;
}

// The prefixes differ, so no text fits both forms. A malformed invite code falls through and is
// returned as given, untrimmed.
std::string presentedInviteKey(std::string_view code) {
  if (auto app = decodeInvite(code)) return nonceKey(app->nonce);
  if (auto browser = decodeBrowserInvite(code)) return *browser;
  return std::string(code);
}

}  // namespace zv::access
