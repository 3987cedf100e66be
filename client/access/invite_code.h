// Invite codes. An app code is "qfi1" and the lower-case base32 of a payload:
//   compact: 0x01, the 20 bytes of a circle token that is their base32 text, the 10 nonce bytes
//            (31 bytes, 54 characters in all);
//   long:    0x02, the token's length L, the token's bytes, the 10 nonce bytes (L + 12 bytes).
// A browser code is "qfb1" and the invite key: the 16-character base32 of the nonce.
// Codes are read after trimming white space, with the prefix and base32 in any case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::access {

inline constexpr std::size_t kInviteNonceSize = 10;
using InviteNonce = std::array<std::uint8_t, kInviteNonceSize>;

Result<std::string> encodeInvite(std::string_view circleToken, std::span<const std::uint8_t> nonce);

struct DecodedInvite {
  std::string circleToken;  // lower-case base32 when it came in the compact layout
  InviteNonce nonce{};
};
std::optional<DecodedInvite> decodeInvite(std::string_view code);

// The 20 bytes of a token that takes the compact layout: exactly 32 characters that decode
// (in any case) to 20 bytes and re-encode to the same text ignoring case.
std::optional<std::array<std::uint8_t, 20>> compactCircleToken(std::string_view token);

std::string nonceKey(std::span<const std::uint8_t> nonce);

// The invite key of a "qfb1" code, lower case.
std::optional<std::string> decodeBrowserInvite(std::string_view code);

// What a device presents in the handshake for a code it was handed: the invite key of an app
// or browser invite code (the listener's invite book knows invites by their key), any other
// text (an e-mailed sign-in code, a bare key) unchanged.
std::string presentedInviteKey(std::string_view code);

}  // namespace zv::access
