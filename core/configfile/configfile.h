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
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/logger.h"
#include "core/base/result.h"

namespace zv::configfile {

// Errors: "create <folder>: ...", "create a temporary file in <folder>: ...",
// "write <tmp>: ...", "flush <tmp>: ...", "close <tmp>: ...", "chmod <tmp>: ...",
// "rename onto <target>: ...", and after the rename "flush <folder>: ..." (the new content
// is in place but may not survive a power cut).
Status Write(const std::string& path, std::string_view bytes, std::filesystem::perms perms);

// Write(), reporting a failure itself: "[config] could not save <description>: <error>" to
// the log hook and "halvik: could not save <description> (<error>)" to standard error.
void WriteLogged(std::string_view description, const std::string& path, std::string_view bytes,
                 std::filesystem::perms perms);

// Reads a whole state file, with a leading UTF-8 byte-order mark dropped. Errors: kNotFound
// when the file does not exist, kTooLarge "<path> is over <limit> bytes", kIo
// "read <path>: <cause>".
Result<std::string> Read(const std::string& path, std::size_t limit = std::size_t(64) << 20);

// The hook that receives this module's log lines. An empty hook leaves it unchanged.
void SetLogger(LogHook hook);

}  // namespace zv::configfile
