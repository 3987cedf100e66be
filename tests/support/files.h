// Files in tests: a scratch folder of the test's own, removed at the end, and whole-file
// reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zv::test {

namespace fs = std::filesystem;

// A new folder below GoogleTest's temp folder, named `prefix`-PID-N (unique for parallel
// runs), removed with its content at the end (also when the test took away its own rights
// on the folder).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// The bytes of a file; empty when it cannot be read.
std::string slurp(const fs::path& p);

// Replaces the file with `bytes`, making its parent folders first.
void writeFile(const fs::path& p, std::string_view bytes);

}  // namespace zv::test
