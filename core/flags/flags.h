// A command-line flag set with the rules of Go's flag package, because the program's
// command line is specified in those terms:
//   - a flag is written with one or two dashes: -port 5 --port 5 -port=5 --port=5;
//   - a switch stands alone (-install) or takes a value after "=" (-install=false);
//   - parsing stops at the first argument that is not a flag, or after a lone "--";
//     that argument and everything after it are left over;
//   - -h and -help, unless defined, print the usage text and ask the caller to exit 0;
//   - any other problem prints the error and the usage text; the caller exits 2.
// The usage text lists every flag sorted by name with its help text and its default.
//
// Flags are registered before parse() and read after it; a FlagSet is used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace zv::flags {

// The error text parse() returns after -h or -help.
inline constexpr std::string_view kHelpRequested = "flag: help requested";

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Registration. The returned pointer stays valid for the life of the set and holds the
  // default until parse() sets it. Registering a name twice is a programming error.
  std::string* stringFlag(std::string name, std::string def, std::string usage);
  bool* boolFlag(std::string name, bool def, std::string usage);
  int64_t* intFlag(std::string name, int64_t def, std::string usage);

  // Where the usage text and the error go; standard error by default.
  void setOutput(std::ostream* out) { out_ = out; }

  // Parses the arguments after the program name. On a problem the error (after -h/-help:
  // kHelpRequested) has already been printed with the usage text.
  Status parse(std::span<const std::string> args);

  // parse() with the exit rule: nullopt to go on, 0 after -h/-help, 2 after an error.
  std::optional<int> parseOrExitCode(std::span<const std::string> args);

  // The arguments left after parsing.
  const std::vector<std::string>& args() const { return rest_; }
  // True when the flag was given on the command line.
  bool wasSet(std::string_view name) const;

  void printUsage() const;
  void printDefaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defText;
    std::variant<std::string, bool, int64_t> value;
    bool set = false;
  };
  Flag& add(std::string name, std::string usage, std::variant<std::string, bool, int64_t> def);
  Status fail(std::string text);

  std::string name_;
  std::ostream* out_;
  std::deque<Flag> flags_;                            // stable addresses for the returned pointers
  std::map<std::string, Flag*, std::less<>> byName_;  // sorted: the usage order
  std::vector<std::string> rest_;
};

}  // namespace zv::flags
