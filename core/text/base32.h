// RFC 4648 base32 without padding, lower case on output, any case on input (the multibase
// 'b' encoding used by CIDs). Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace zv::text {

std::string base32Encode(std::span<const std::uint8_t> data);
// Errors (kInvalid): a character outside the alphabet, '=' padding, a length that no byte
// string encodes to, or non-zero trailing bits.
Result<std::vector<std::uint8_t>> base32Decode(std::string_view text);

}  // namespace zv::text
