// Standard base64 (RFC 4648 section 4: the "+/" alphabet with "=" padding), the form keys,
// signatures and sealed boxes take in this system's files and records. Pure functions; any
// thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::text {

std::string toBase64(std::string_view bytes);
// The bytes of a padded standard base64 text; nullopt for anything else (a missing or extra
// "=", a character outside the alphabet, white space).
std::optional<std::string> fromBase64(std::string_view text);

}  // namespace zv::text
