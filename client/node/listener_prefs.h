// The listener's saved preferences, "listener-dir.json": the shared folder, recent folders,
// the device circle and machine names, the service switches, the feature switches and
// default grants, and the policies of remote control, proxy and terminal (kept as their
// owners wrote them). Written whole, two-space indented, keys in a fixed order; read
// leniently (any subset of keys, null lists, a leading UTF-8 byte-order mark).
// Plain values and functions; callers serialise saves of one file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"
#include "core/statedir/state_paths.h"

namespace zv::node {

struct listenerDirPrefs {
  std::string current;
  std::vector<std::string> recent;
  std::string room, room_name, server_name;
  // control_mode, control_targets, proxy_mode, proxy_profiles, shell_mode, shell_program:
  // kept as read, written back when not empty.
  std::map<std::string, json::Json> policies;
  bool files_off = false;
  std::map<std::string, bool> features;
  std::map<std::string, std::string> default_grants;
  bool chat_off = false;
};

// "listener-dir.json" in the state folder, else "halvik-listener-dir.json" here (logged).
std::string resolveListenerDirPrefsPath(const StatePaths& paths);
// A missing file gives empty preferences; a read or decode error gives them with the error.
Result<listenerDirPrefs> loadListenerDirPrefs(const std::string& path);
bool listenerPrefsExist(const std::string& path);
std::string encodeListenerDirPrefs(const listenerDirPrefs& p);
// Writes the file atomically with mode 0644 (nothing for a blank path).
Status saveListenerDirPrefs(const std::string& path, const listenerDirPrefs& p);

// The preferences as start-up finds them. A file that exists but cannot be read or decoded
// is logged ("[listener] load dir prefs failed: ...") and moved aside, once, to
// "<path>.damaged-<unix seconds>", so no later save replaces what it held; the circle token
// it held is taken over when it can still be found in its bytes.
struct StartPrefs {
  listenerDirPrefs prefs;
  bool existed = false;  // a file was there (a damaged one too): not a first run
};
StartPrefs loadListenerPrefsAtStart(const std::string& path, WallTime now, const LogHook& log);

// The value of "room" as it stands in the bytes of a damaged file; "" when none can be read.
std::string salvageRoomToken(std::string_view bytes);

// Recent shared folders: at most this many, the current one first.
inline constexpr std::size_t kRecentDirsKept = 6;
// The list after sharing `dir`: it first, then the old entries that are not blank and not
// the same folder in another letter case, cut to kRecentDirsKept. A blank `dir` changes
// nothing.
std::vector<std::string> pushRecentDirRoot(const std::vector<std::string>& recent,
                                           std::string_view dir);
// The list at start-up: the current folder, then the stored entries, each resolved to an
// existing absolute folder (others drop out), without case-blind repeats, at most
// kRecentDirsKept.
std::vector<std::string> normalizeRecentDirRoots(const std::vector<std::string>& stored,
                                                 std::string_view current);

// The absolute path of a folder to share: "." for a blank text. Errors: "resolve dir root:
// ...", "stat dir root \"...\": ..." and "dir root is not a directory: ...".
Result<std::string> resolveListenerDirRoot(std::string_view dir);

}  // namespace zv::node
