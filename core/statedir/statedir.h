// Where the program's state files live. A store asks for the full path of a file by its bare
// name ("authorized-users.json", "listener_identity.key") and never builds the folder itself.
//
// Order: the HALVIK_STATE_DIR override; the machine-wide folder (only when the environment
// names a program-data folder in ProgramData), which adopts a file an older run left in the
// per-user folder by copying it there once; the per-user folder ($XDG_CONFIG_HOME or
// ~/.config, then the application folder name); the executable's folder when writable; the
// working folder. Folders made here are owner-only (0700): the machine folder, and the
// per-user application folder when Path() picks it and it is missing. Copied files are 0600.
//
// Nothing is cached: each call looks at the environment and the file system again. Any
// thread may call these functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/logger.h"
#include "core/base/result.h"

namespace zv::statedir {

// The full path of a state file.
Result<std::string> Path(std::string_view name);
// True when HALVIK_STATE_DIR names the state folder: then every state file is there and no
// other folder is read.
bool HasOverride();
// The user's configuration folder ($XDG_CONFIG_HOME, else $HOME/.config).
Result<std::string> UserConfigDir();
// The folder of the running program's file; empty when it cannot be found.
std::string ExecutableDir();
// The per-user location of a state file (the folder is not created).
Result<std::string> UserPath(std::string_view name);
// Path(), after warning once per per-user file when an older, different copy of the identity
// is still in the per-user folder.
Result<std::string> IdentityKeyPath(std::string_view name);

// Decides whether the machine folder's copy of a file is the one to use; creates and
// protects the folder and adopts the per-user copy when needed. Returns the machine path,
// or an empty text when the caller is to use the per-user path.
std::string ResolveMachineIdentity(const std::string& machineDir, std::string_view name,
                                   const std::string& userPath, bool userPathOk);

// The application folder name below the configuration folders; "halvik" until set.
void SetAppFolderName(std::string name);
std::string AppFolderName();

// The hook that receives this module's log lines. An empty hook leaves it unchanged.
void SetLogger(LogHook hook);

// The access-list text of the machine folder: "D:PAI" and a full-access entry inherited by
// files and folders for SY, BA, every explicit allow entry of the folder's current list
// (currentSddl, empty when unknown) and userSid (may be empty), each account once.
std::string mergedStateDirSDDL(std::string_view currentSddl, std::string_view userSid);
// The accounts of the explicit (not inherited) allow entries of an access-list text.
std::vector<std::string> explicitAllowSIDs(std::string_view sddl);
// The account of this process in SID form; on this platform the Unix-user form S-1-22-1-<uid>.
std::string currentUserSID();

}  // namespace zv::statedir
