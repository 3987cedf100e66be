// zvtool xxh64 FILE: prints the XXH64 digest (seed 0) of a whole file as the transfers
// write it, 16 hex digits, followed by two blanks and the file name.
#include <sys/stat.h>

#include <cstdio>

#include "core/partfile/partfile.h"
#include "tools/zvtool/command.h"

namespace {

int xxh64(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: zvtool xxh64 FILE\n");
    return 2;
  }
  struct stat st;
  if (::stat(args[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "zvtool: %s is not a readable file\n", args[0].c_str());
    return 1;
  }
  zv::partfile::Xxh64 h;
  auto hex = zv::partfile::HashFilePrefix(args[0], static_cast<std::uint64_t>(st.st_size), h);
  if (!hex) {
    std::fprintf(stderr, "zvtool: %s\n", hex.error().text.c_str());
    return 1;
  }
  std::printf("%s  %s\n", hex->c_str(), args[0].c_str());
  return 0;
}

}  // namespace

ZV_TOOL_COMMAND("xxh64", "FILE: print the XXH64 digest of a file", xxh64);
