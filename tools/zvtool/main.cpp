/*
 * Gathers the commands that register themselves during static initialisation and runs the one
 * named by the first argument, passing on the arguments after it. The command's result becomes the
 * exit code. A missing or unknown name prints the command list to stderr and gives 2.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zvtool/command.h"

namespace zv::tool {

// Built on first use, so registration works whatever order the source files are initialised in.
static std::vector<Command>& table() {
  static std::vector<Command> t;
  return t;
}

bool registerCommand(Command c) {
  table().push_back(c);
  return true;
}

const std::vector<Command>& commands() { return table(); }

}  // namespace zv::tool

static void usage() {
  // A copy, so sorting leaves the shared table untouched.
  auto cmds = zv::tool::commands();
  std::sort(cmds.begin(), cmds.end(), [](auto& a, auto& b) { return a.name < b.name; });
  std::fprintf(stderr, "usage: zvtool COMMAND [ARGS]\n\ncommands:\n");
  for (auto& c : cmds) {
    std::fprintf(stderr, "  %-20.*s %.*s\n", int(c.name.size()), c.name.data(), int(c.usage.size()),
                 c.usage.data());
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "help") {
    usage();
    return argc < 2 ? 2 : 0;
  }
  std::string name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (auto& c : zv::tool::commands()) {
    if (c.name == name) return c.fn(args);
  }
  std::fprintf(stderr, "zvtool: unknown command %s\n", name.c_str());
  usage();
  return 2;
}
