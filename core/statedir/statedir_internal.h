// Internals of the state directory shared with its tests.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.h"

namespace zv::statedir::internal {

// The file-system probes ResolveMachineIdentity relies on; tests replace them to reach
// states a privileged account cannot produce (a file it cannot read).
struct Probes {
  std::function<bool(const std::string& path)> fileReadable;
  std::function<bool(const std::string& dir)> writableDir;
};
Probes defaultProbes();

std::string resolveMachineIdentity(const std::string& machineDir, std::string_view name,
                                   const std::string& userPath, bool userPathOk,
                                   const Probes& probes);

// The machine folder, or an empty text when the environment names no program-data folder.
std::string machineStateDir();
// Creates the folder (one level) owner-only, or makes an existing one owner-only.
Status ensureStateDir(const std::string& dir);
// Copies source to a new target (0600); fails with kExists when the target exists.
Status copyNew(const std::string& target, const std::string& source);

}  // namespace zv::statedir::internal
