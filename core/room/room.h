// Circle (room) tokens. Machines of one circle share a secret token; the signal only ever sees
// the room id derived from it, so knowing the id does not let anyone join. Every operation
// trims surrounding blanks from the token first. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::room {

// A new token: 20 random bytes in lower-case base32 (standard alphabet, no padding), 32
// characters. Fails only when the system's secure random source does.
Result<std::string> GenerateToken();

// The room id: 64 lower-case hex digits of SHA-256("halvik-room" NUL token); empty for an
// empty or blank token.
std::string ID(std::string_view token);

// The display form: "(default / public)" for an empty token, the first 6 bytes and "…" for a
// longer one, else the token itself.
std::string ShortLabel(std::string_view token);

// One circle a machine has joined.
struct Joined {
  std::string token;    // "token"
  std::string name;     // "name", left out when empty
  std::int64_t at = 0;  // "at", unix seconds, left out when empty
};
ZV_JSON_RECORD(Joined);

}  // namespace zv::room
