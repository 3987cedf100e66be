// The UI session token: a random value that ties the pages this program serves to its API.
// Pages get it in a cookie and API requests from a browser must bring it back (the guard in
// client/api). It is kept in "ui-session.token" (0600) so that a page left open across a
// restart keeps working.
#pragma once

#include <string>

#include "core/base/logger.h"
#include "core/statedir/state_paths.h"

namespace zv::admin {

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string NewUISessionToken();

// The token kept in "ui-session.token" (white space trimmed), made and written when the file
// is missing or empty. A token that cannot be written is still returned (and logged); a fresh
// token when there is no state folder.
std::string persistedUIToken(const StatePaths& paths, const LogHook& log);

}  // namespace zv::admin
