// RFC 4648 base32 with the standard alphabet and no padding, private to the access module.
// Encoding is the multibase encoder's (lower case). Decoding takes upper case only, so
// callers upper-case first where any case is allowed; unlike the multibase decoder it
// ignores the unused bits of the last character instead of refusing them, as invite codes
// have always been read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::access::detail {

std::string base32Lower(std::span<const std::uint8_t> bytes);

// Nothing for a character outside A-Z2-7, a '=' or a length no encoder produces.
std::optional<std::vector<std::uint8_t>> base32DecodeUpper(std::string_view text);

}  // namespace zv::access::detail
