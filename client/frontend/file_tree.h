// The read-only file trees the web front end is served from: the built-in files compiled
// into the program, a folder, or a zip archive read into memory. Paths are relative to the
// tree's root, slash-separated, without a leading slash ("index.html", "assets/app.js");
// a path with an empty, "." or ".." element or a NUL byte names nothing, so nothing outside
// the root can be reached.
//
// Any thread may read a tree.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace zv::frontend {

struct File {
  std::shared_ptr<const std::string> bytes;
  std::optional<WallTime> modified;  // none for the built-in files
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The file at the path; none when it is missing, a folder or the path is not allowed.
  virtual std::optional<File> read(std::string_view path) const = 0;
};

// True when every element of the path is a plain name.
bool cleanRelativePath(std::string_view path);

// Files given whole (the built-in user interface, tests).
class MemoryTree final : public FileTree {
 public:
  explicit MemoryTree(std::map<std::string, std::string, std::less<>> files);
  std::optional<File> read(std::string_view path) const override;

 private:
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files_;
};

// A folder on disk.
class DirTree final : public FileTree {
 public:
  explicit DirTree(std::string root) : root_(std::move(root)) {}
  std::optional<File> read(std::string_view path) const override;

 private:
  std::string root_;
};

// A zip archive read whole into memory, served from the folder that holds its index page.
class ZipTree final : public FileTree {
 public:
  ~ZipTree() override;
  // The archive's bytes; errors: "not a directory and not a readable zip: ...".
  static Result<std::shared_ptr<ZipTree>> open(std::string bytes);
  std::optional<File> read(std::string_view path) const override;
  const std::string& root() const { return root_; }

 private:
  ZipTree() = default;
  std::string bytes_;
  void* archive_ = nullptr;  // zip_t*, used under mu_
  std::string root_;         // "" or "site/"
  mutable std::mutex mu_;
};

// A zip pack is at most this large.
inline constexpr std::uint64_t kMaxZipPack = 128ull << 20;

// The folder of a zip archive that is served as its root, from the names of its entries: the
// top when "index.html" is there; else the folder of the shallowest "index.html" when it is
// the only one at that depth; else the top. Returned with a trailing "/" ("" for the top).
std::string zipRoot(const std::vector<std::string>& names);

// Opens a pack at an absolute path: a folder with "index.html" at its root, or a zip file of
// at most 128 MiB whose root holds "index.html".
Result<std::shared_ptr<const FileTree>> openPack(const std::string& path);

}  // namespace zv::frontend
