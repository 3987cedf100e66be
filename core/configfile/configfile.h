// Replaces a state file so that readers see the old bytes or the new ones, never a mix, and
// a crash at any point leaves the old or the new content (at worst plus a stray temporary
// file ".<name>.<digits>" beside it).
//
// Steps: create the folder chain (0755); write a temporary file beside the target; flush it
// to disk; set the permission bits; rename it onto the target; flush the folder so that the
// rename itself survives a power cut. Any failure before the rename removes the temporary
// file and leaves the old target untouched.
//
// A write that must be quick may skip both flushes (Durability::kNoFlush): the file is still
// whole after the process is killed at any point, since the system keeps what was written and
// renamed, but a power cut may bring back the old content (or an empty file on some file
// systems) until a flushed write follows.
//
// Writes to one path (as spelled) are serialised inside the process; different paths run in
// parallel. Other processes are not excluded. Any thread may call these functions.
//
// Test hook: the environment variable ZV_TEST_SLOW_WRITE="<file name>:<milliseconds>" makes
// every write of a file of that name pause half-way through its bytes, so that a process
// test can kill the program in the middle of a write. Nothing else reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/logger.h"
#include "core/base/result.h"

namespace zv::configfile {

enum class Durability {
  kFlush,    // the new content survives a power cut once Write returns
  kNoFlush,  // the new content survives a crash of the process, not of the machine
};

// Errors: "create <folder>: ...", "create a temporary file in <folder>: ...",
// "write <tmp>: ...", "flush <tmp>: ...", "close <tmp>: ...", "chmod <tmp>: ...",
// "rename onto <target>: ...", and after the rename "flush <folder>: ..." (the new content
// is in place but may not survive a power cut).
Status Write(const std::string& path, std::string_view bytes, std::filesystem::perms perms,
             Durability durability = Durability::kFlush);

// Write(), reporting a failure itself: "[config] could not save <description>: <error>" to
// `log` (may be empty) and "halvik: could not save <description> (<error>)" to standard error.
// The outcome is returned too, for a caller that must tell its own caller.
Status WriteLogged(std::string_view description, const std::string& path, std::string_view bytes,
                   std::filesystem::perms perms, const LogHook& log);

// Writes a file that must not exist yet (a key file): the bytes go to a temporary file
// beside it, are flushed, and the finished file is linked in under the target's name, so a
// crash never leaves a short file under that name. kExists when the target already exists
// (it is left as it is). Errors as Write(), with "link onto <target>: ..." for the last step.
Status WriteNew(const std::string& path, std::string_view bytes, std::filesystem::perms perms);

// Removes the temporary files that writes cut short by a crash left in `dir`
// (".<name>.<digits>"); returns their names. Called at start, before anything writes there.
std::vector<std::string> SweepTemporaries(const std::string& dir);

// A state file's whole content. Errors: kNotFound "open <path>: ..." when there is none,
// "read <path>: ...", kTooLarge "<path> is larger than <limit> bytes".
Result<std::string> Read(const std::string& path, std::size_t limit);

// Keeps the bytes of a state file that could not be read beside it, as
// "<path>.damaged-<unixSeconds>" (0600), before the store starts afresh and its next save
// replaces the file. Returns the copy's path.
Result<std::string> KeepDamagedCopy(const std::string& path, std::string_view bytes,
                                    std::int64_t unixSeconds);


}  // namespace zv::configfile
