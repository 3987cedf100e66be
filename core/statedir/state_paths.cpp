/*
 * Chooses the path rules by whether folder_ is set: with a folder, names are appended to it;
 * without one, each call goes to statedir.
 */
#include "core/statedir/state_paths.h"

#include "core/statedir/statedir.h"

namespace zv {

StatePaths StatePaths::system() { return StatePaths(); }

StatePaths StatePaths::inFolder(std::string dir) {
  StatePaths p;
  // An empty folder_ would select the system rules, hence ".".
  p.folder_ = dir.empty() ? "." : std::move(dir);
  return p;
}

Result<std::string> StatePaths::path(std::string_view name) const {
  if (folder_.empty()) return statedir::Path(name);
  return folder_ + "/" + std::string(name);
}

Result<std::string> StatePaths::identityKeyPath(std::string_view name) const {
  if (folder_.empty()) return statedir::IdentityKeyPath(name);
  return path(name);
}

bool StatePaths::explicitFolder() const { return !folder_.empty() || statedir::HasOverride(); }

}  // namespace zv
