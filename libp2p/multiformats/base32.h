// RFC 4648 base32 without padding, lower case on output, any case on input (the multibase
// 'b' encoding used by CIDs). Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

std::string base32Encode(BytesView data);
// Errors (kInvalid): a character outside the alphabet, '=' padding, a length that no byte
// string encodes to, or non-zero trailing bits.
zv::Result<Bytes> base32Decode(std::string_view text);

}  // namespace libp2p
