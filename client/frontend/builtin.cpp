/*
 * Copies the compiled-in files into a memory tree, and gives null when there is no index.html
 * among them.
 */
#include "client/frontend/builtin.h"

#include <map>
#include <string>

namespace zv::frontend {

std::shared_ptr<const FileTree> builtinUI() {
  std::map<std::string, std::string, std::less<>> files;
  for (const auto& [path, bytes] : builtinFiles()) files.emplace(path, bytes);
  if (!files.count("index.html")) return nullptr;
  return std::make_shared<MemoryTree>(std::move(files));
}

}  // namespace zv::frontend
