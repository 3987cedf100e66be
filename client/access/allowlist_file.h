// The allowlist file "authorized-users.json": a JSON array of entries sorted by "user_id",
// indented by two spaces, each entry's keys in a fixed order with every key but "user_id" left
// out when empty. Decoding is strict about types (a damaged file is an error, never an empty
// list); entries without a user id are dropped and a later entry with the same id replaces an
// earlier one. Plain functions; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/access/auth_user.h"
#include "core/base/result.h"

namespace zv::access {

// The file's bytes for these entries, sorted by user id (byte order), without a final newline.
std::string encodeAllowlist(std::vector<AuthUser> users);

// The entries of a file's bytes, in file order after dropping and de-duplicating. A file that
// is not a JSON array of entries (or "null") is an error naming what is wrong.
Result<std::vector<AuthUser>> decodeAllowlist(std::string_view bytes);

}  // namespace zv::access
