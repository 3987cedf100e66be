// Replaces a state file so that readers see the old bytes or the new ones, never a mix, and
// a crash at any point leaves the old or the new content (at worst plus a stray temporary
// file ".<name>.<digits>" beside it).
//
// Steps: create the folder chain (0755); write a temporary file beside the target; flush it
// to disk; set the permission bits; rename it onto the target; flush the folder so that the
// rename itself survives a power cut. Any failure before the rename removes the temporary
// file and leaves the old target untouched.
//
// Writes to one path (as spelled) are serialised inside the process; different paths run in
// parallel. Other processes are not excluded. Any thread may call these functions.
//
// Test hook: the environment variable ZV_TEST_SLOW_WRITE="<file name>:<milliseconds>" makes
// every write of a file of that name pause half-way through its bytes, so that a process
// test can kill the program in the middle of a write. Nothing else reads it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/logger.h"
#include "core/base/result.h"

namespace zv::configfile {

// Errors: "create <folder>: ...", "create a temporary file in <folder>: ...",
// "write <tmp>: ...", "flush <tmp>: ...", "close <tmp>: ...", "chmod <tmp>: ...",
// "rename onto <target>: ...", and after the rename "flush <folder>: ..." (the new content
// is in place but may not survive a power cut).
Status Write(const std::string& path, std::string_view bytes, std::filesystem::perms perms);

// Write(), reporting a failure itself: "[config] could not save <description>: <error>" to
// the log hook and "halvik: could not save <description> (<error>)" to standard error. The
// outcome is returned too, for a caller that must tell its own caller.
Status WriteLogged(std::string_view description, const std::string& path, std::string_view bytes,
                   std::filesystem::perms perms);

// Writes a file that must not exist yet (a key file): the bytes go to a temporary file
// beside it, are flushed, and the finished file is linked in under the target's name, so a
// crash never leaves a short file under that name. kExists when the target already exists
// (it is left as it is). Errors as Write(), with "link onto <target>: ..." for the last step.
Status WriteNew(const std::string& path, std::string_view bytes, std::filesystem::perms perms);

// Removes the temporary files that writes cut short by a crash left in `dir`
// (".<name>.<digits>"); returns their names. Called at start, before anything writes there.
std::vector<std::string> SweepTemporaries(const std::string& dir);

// The hook that receives this module's log lines. An empty hook leaves it unchanged.
void SetLogger(LogHook hook);

}  // namespace zv::configfile
