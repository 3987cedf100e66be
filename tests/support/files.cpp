/*
 * Gives a test a folder of its own and moves whole files in and out of it as raw bytes.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace zv::test {

ScratchDir::ScratchDir(std::string_view prefix) {
  static std::atomic<int> counter{0};
  dir_ = fs::path(::testing::TempDir()) /
         (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // PIDs get reused, so a folder left by an earlier process may bear this name; it is cleared
  // first.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

ScratchDir::~ScratchDir() {
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace zv::test
