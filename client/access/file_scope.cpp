/*
 * Normalises write modes, answers what a mode permits and checks a root folder against the disk.
 * The two permission checks compare exactly and do not trim, so a mode must go through
 * normalizeWriteMode first: " full" on its own permits nothing.
 */
#include "client/access/file_scope.h"

#include <filesystem>
#include <system_error>

#include "core/text/space.h"

namespace zv::access {

std::string normalizeWriteMode(std::string_view mode) {
  auto m = text::trimAsciiSpace(mode);
  if (m == kWriteUpload || m == kWriteFull) return std::string(m);
  return std::string(kWriteRead);
}

bool mayCreate(std::string_view writeMode) {
  return writeMode == kWriteUpload || writeMode == kWriteFull;
}

bool mayAlter(std::string_view writeMode) { return writeMode == kWriteFull; }

std::string checkScopeRoot(std::string_view root) {
  namespace fs = std::filesystem;
  auto r = text::trimAsciiSpace(root);
  if (r.empty()) return {};
  fs::path p{std::string(r)};
  // A relative path would depend on the process's working directory, so it is refused before the
  // disk is looked at.
  if (!p.is_absolute()) return "that has to be a full path, starting from the drive or /";
  std::error_code ec;
  auto st = fs::status(p, ec);
  // status follows symbolic links, so a link to a folder passes and a dangling one counts as
  // missing. Other errors, such as denied access, give the same text.
  if (ec || !fs::exists(st)) {
    return "there is no folder at " + std::string(r) + " on this machine";
  }
  if (!fs::is_directory(st)) return std::string(r) + " is a file, not a folder";
  return {};
}

}  // namespace zv::access
