// User-interface packs: which file tree the web front end is served from. By default the
// built-in user interface compiled into the program; a pack (a folder or a zip file with
// "index.html" at its root) replaces it when named by -uipack / HALVIK_UIPACK (the
// override), or by the choice saved when the owner switched packs through the API.
//
// The current root is resolved on first use, once per process: the override when given, else
// the saved choice; a pack that cannot be used is reported and the built-in user interface is
// served. switchTo() replaces it at once and saves the choice.
//
// Packs offered to the API are those the owner placed in the pack folders; a switch asked
// for through the API (selectFromAPI) must name one of them (or the built-in user interface,
// or the pack served now): the API can be reached from other machines, and a pack's files are
// served to anyone who can load a page.
//
// Any thread may call any method: the root and path are read under a shared lock and
// replaced under an exclusive one.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/frontend/file_tree.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::frontend {

struct PackEntry {
  std::string id;    // "builtin" or the absolute path
  std::string name;  // "Built-in" or the last element of the path
  std::string kind;  // "builtin", "dir" or "zip"
  std::string path;  // empty for the built-in user interface
  bool active = false;
};
ZV_JSON_RECORD(PackEntry);

class UIPacks {
 public:
  struct Options {
    std::shared_ptr<const FileTree> builtin;  // none: nothing is served without a pack
    std::string override;                     // -uipack, else HALVIK_UIPACK; untrimmed
    std::vector<std::string> packDirs;        // looked through for packs, in order
    std::string savedChoice;                  // the file of the saved choice; empty: none
    LogHook log;                              // process log lines ("[ui] ...")
    LogHook out, err;                         // standard output and standard error lines
  };
  explicit UIPacks(Options o);

  // The tree to serve and whether it is a pack (not the built-in user interface).
  std::pair<std::shared_ptr<const FileTree>, bool> currentRoot();
  // The absolute path of the pack served; empty for the built-in user interface.
  std::string currentPath();

  // Serves another pack from now on ("" or "builtin": the built-in one) and saves the choice.
  Status switchTo(std::string_view value);
  // The same for a request through the API: the value must be "", "builtin", the pack served
  // now, or a pack listed by discover().
  Status selectFromAPI(std::string_view id);

  std::vector<PackEntry> discover();
  const std::string& override() const { return opts_.override; }
  const std::vector<std::string>& packDirs() const { return opts_.packDirs; }

 private:
  void resolve();
  void setRoot(std::shared_ptr<const FileTree> root, std::string path);

  const Options opts_;
  std::shared_mutex mu_;
  bool resolved_ = false;                // guarded by mu_
  std::shared_ptr<const FileTree> root_;  // guarded by mu_
  std::string path_;                      // guarded by mu_
};

// The path made absolute against the working directory (unchanged when that fails).
std::string absolutePath(std::string_view value);

}  // namespace zv::frontend
