// Multibase: a one-character prefix names the base of the text that follows.
// Supported: 'z' base58btc, 'b' base32 lower / 'B' base32 upper (no padding),
// 'f'/'F' base16, 'm' base64 / 'u' base64url (no padding). Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::multibase {

enum class Base : char {
  kBase58Btc = 'z',
  kBase32 = 'b',
  kBase16 = 'f',
  kBase64 = 'm',
  kBase64Url = 'u',
};

std::string encode(Base base, BytesView data);
// Errors: empty text (kInvalid), an unknown prefix (kUnsupported), bad text for the base
// (kInvalid).
zv::Result<Bytes> decode(std::string_view text);

}  // namespace libp2p::multibase
