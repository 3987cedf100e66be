// Where the allowlist file lives and how its bytes move to and from the disk.
// Writes go through the atomic state-file write, permission 0600, so a reader (or the next
// start after a crash) sees the old file or the new one, never a torn or empty one.
// Plain functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/access/auth_user.h"
#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/statedir/state_paths.h"

namespace zv::access {

inline constexpr std::string_view kAllowlistName = "authorized-users.json";
inline constexpr std::string_view kLegacyAllowlistName = "halvik_authorized_users.json";
// A larger file is not an allowlist this program wrote.
inline constexpr std::size_t kMaxAllowlistBytes = 64u << 20;

// The file's bytes; an error of kind kNotFound when nothing is there.
Result<std::string> readAllowlistBytes(const std::string& path);

// Writes the file (0600); a failure is logged to `log` and returned.
Status writeAllowlistBytes(const std::string& path, std::string_view bytes, const LogHook& log);

// Keeps a damaged file's bytes beside it ("<path>.damaged-<unix seconds>", 0600). A copy that
// already holds the same bytes is reused rather than made again (each start would otherwise
// add one). The copy's path; an error when no copy could be kept.
struct DamagedCopy {
  std::string path;
  bool made = false;  // false: an earlier copy holds these bytes
};
Result<DamagedCopy> keepDamagedCopy(const std::string& path, std::string_view bytes, WallTime now);

// The entries of a file, or none when it cannot be read or decoded.
std::vector<AuthUser> loadAuthUsers(const std::string& path);

// The allowlist path, chosen once before the manager is made: the state directory's
// "authorized-users.json" (after moving a legacy file from the working directory and, unless
// the state folder was named explicitly, adopting a per-user copy when the machine's own list
// is missing or empty), or, with no state directory, "halvik_authorized_users.json" in the
// working directory.
std::string listenerAuthAllowlistPath(const StatePaths& paths);

// The two steps above on their own, for a given state path.
void migrateLegacyAllowlist(const std::string& path);
void rescueEmptyAllowlist(const std::string& path);

}  // namespace zv::access
