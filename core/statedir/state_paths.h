// Where a running program keeps its state files, decided once at start and passed to every
// store that needs a path, instead of each store looking at the environment itself.
//
//   auto paths = zv::StatePaths::system();                 // the entry, once
//   auto file = paths.path("listener-dir.json");           // a store
//   zv::StatePaths::inFolder(scratch.path())               // a test: every file in one folder
//
// system() follows the rules of statedir::Path (its environment override, the machine and
// per-user folders ...), looked up at each call as before. A value type; any thread may use
// it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv {

class StatePaths {
 public:
  static StatePaths system();
  static StatePaths inFolder(std::string dir);

  // The full path of a state file by its bare name.
  Result<std::string> path(std::string_view name) const;
  // The same, for the identity key (system(): warns once about an older per-user copy).
  Result<std::string> identityKeyPath(std::string_view name) const;
  // True when the state folder was named (inFolder(), or HALVIK_STATE_DIR under system()):
  // such a folder is never mixed with another, so nothing is adopted from the per-user one.
  bool explicitFolder() const;

 private:
  StatePaths() = default;
  std::string folder_;  // empty: the system rules
};

}  // namespace zv
