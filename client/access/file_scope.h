// File scopes: the folder a user reaches as its root and how far it may write there.
// Write modes, least to most: "read" (list, download), "upload" (also create folders and
// upload), "full" (also rename and delete). Every write mode that enters passes through
// normalizeWriteMode, so an unknown or mis-cased mode is "read".
#pragma once

#include <string>
#include <string_view>

namespace zv::access {

inline constexpr std::string_view kWriteRead = "read";
inline constexpr std::string_view kWriteUpload = "upload";
inline constexpr std::string_view kWriteFull = "full";

struct FileScope {
  std::string root;   // absolute folder; empty means the listener's shared folder
  std::string write;  // as stored; read it through normalizeWriteMode

  bool operator==(const FileScope&) const = default;
};

// The text trimmed of blanks when that is exactly "upload" or "full", else "read".
std::string normalizeWriteMode(std::string_view mode);

bool mayCreate(std::string_view writeMode);  // "upload" or "full"
bool mayAlter(std::string_view writeMode);   // "full"

// The refusal text for a root the owner typed, or "" when it may be used (blank means the
// shared folder). Looks at the file system.
std::string checkScopeRoot(std::string_view root);

}  // namespace zv::access
