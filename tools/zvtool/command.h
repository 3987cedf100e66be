// zvtool: a developer command that exposes library functions for shell checks and speaks the
// peer protocols as a test peer. Each command lives in its own cmd_<name>.cpp and registers
// itself with ZV_TOOL_COMMAND; main() dispatches on the first argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::tool {

// Returns the process exit code. args excludes the program and command names.
using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  std::string_view name;
  std::string_view usage;  // one line: arguments and what it does
  CommandFn fn;
};

bool registerCommand(Command c);
const std::vector<Command>& commands();

}  // namespace zv::tool

#define ZV_TOOL_CONCAT_INNER(a, b) a##b
#define ZV_TOOL_CONCAT(a, b) ZV_TOOL_CONCAT_INNER(a, b)
#define ZV_TOOL_COMMAND(name, usage, fn) \
  static const bool ZV_TOOL_CONCAT(zvToolRegistered_, __LINE__) = \
      ::zv::tool::registerCommand({name, usage, fn})
