/*
 * Registers typed flags, fills them from the argument list and prints the help text. Registration
 * stores a flag in flags_ and hands out a pointer into its value; byName_ refers to the same
 * entry, and parse() writes through it, so the caller sees the result through the pointer it kept.
 * Syntax and value problems go through fail(), which prints the text and the usage to out_ before
 * it returns the error. parseOrExitCode() turns the outcome into an exit code.
 */
#include "core/flags/flags.h"

#include <fmt/format.h>

#include <cassert>
#include <iostream>
#include <limits>
#include <sstream>

#include "core/text/gofmt.h"

namespace zv::flags {

namespace {

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view s) {
  // The match is exact, so "yes" or "tRUE" gives nullopt, which parse() reports as an error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Go's strconv.ParseInt(s, 0, 64): an optional sign, then decimal, 0x hex, 0o or leading-0
// octal, or 0b binary; underscores only between digits. The error is Go's short text.
Result<int64_t> parseInt(std::string_view s) {
  const Error syntax = makeError(Errc::kInvalid, "parse error");
  if (s.empty()) return syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X, 0O and 0B work as well.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;
    // A plain leading 0 stays in place as a harmless octal digit: "010" is 8, while "08" fails
    // because 8 is not below the base.
    if (prefixed) s.remove_prefix(2);
  }
  if (s.empty()) return syntax;
  unsigned __int128 v = 0;
  bool lastDigit = prefixed;  // an underscore may follow the prefix
  bool any = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // lastDigit is false at the start of an unprefixed number and after an underscore, so "_1"
      // and "1__0" fail; "1_" fails as the last character. "0x_10" passes.
      if (!lastDigit || i + 1 == s.size()) return syntax;
      lastDigit = false;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else
      return syntax;
    // Letters count from 10 to 35 in either case, so this one test rejects 'g' in hex, 'a' in
    // decimal and 9 in octal.
    if (d >= base) return syntax;
    v = v * base + d;
    // Capping at 2^64 keeps v from overflowing however long the input is. A capped value stays at
    // the cap, above both limits, while the remaining characters are still checked, so a bad one
    // reports a syntax error rather than a range error.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
    lastDigit = true;
    any = true;
  }
  if (!any) return syntax;
  // The negative side reaches one further: -9223372036854775808 is valid, the same number without
  // the sign is not.
  const unsigned __int128 limit =
      neg ? static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1
          : static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (v > limit) return makeError(Errc::kInvalid, "value out of range");
  // Negated in 128 bits, because 2^63 itself does not fit in int64_t.
  if (neg) return static_cast<int64_t>(-static_cast<__int128>(v));
  return static_cast<int64_t>(v);
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// Creates the entry shared by the three typed functions. The type held by def fixes the flag's
// kind for good. defText is taken now, so the usage text shows the default even after parse() has
// changed the value.
FlagSet::Flag& FlagSet::add(std::string name, std::string usage,
                            std::variant<std::string, bool, int64_t> def) {
  assert(!byName_.count(name) && "flag registered twice");
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.value = std::move(def);
  if (auto* s = std::get_if<std::string>(&f.value))
    f.defText = *s;
  else if (auto* b = std::get_if<bool>(&f.value))
    f.defText = *b ? "true" : "false";
  else
    f.defText = std::to_string(std::get<int64_t>(f.value));
  // A pointer into the deque stays valid as more flags are appended at the end.
  byName_[f.name] = &f;
  return f;
}

std::string* FlagSet::stringFlag(std::string name, std::string def, std::string usage) {
  return &std::get<std::string>(add(std::move(name), std::move(usage), std::move(def)).value);
}

bool* FlagSet::boolFlag(std::string name, bool def, std::string usage) {
  return &std::get<bool>(add(std::move(name), std::move(usage), def).value);
}

int64_t* FlagSet::intFlag(std::string name, int64_t def, std::string usage) {
  return &std::get<int64_t>(add(std::move(name), std::move(usage), def).value);
}

// An unknown name gives false, the same as a flag that was not given.
bool FlagSet::wasSet(std::string_view name) const {
  auto it = byName_.find(name);
  return it != byName_.end() && it->second->set;
}

Status FlagSet::fail(std::string text) {
  *out_ << text << "\n";
  printUsage();
  return makeError(Errc::kInvalid, std::move(text));
}

// Values are stored as they are read. After an error the flags before the bad one keep their new
// values, and rest_ is not updated.
Status FlagSet::parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag, so it stops parsing and stays among the left-over
    // arguments.
    if (s.size() < 2 || s[0] != '-') break;  // not a flag: parsing ends here
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "ui=a=b" gives the name "ui" and the value "a=b". "-ui=" has an
    // empty value, which still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = byName_.find(name);
    if (it == byName_.end()) {
      // Reached only when the name is not registered, so a program can define its own -h or -help.
      if (name == "help" || name == "h") {
        printUsage();
        return makeError(Errc::kInvalid, std::string(kHelpRequested));
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (auto* b = std::get_if<bool>(&f.value)) {
      if (hasValue) {
        auto v = parseBool(value);
        if (!v)
          return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                  text::goQuote(value), name));
        *b = *v;
      } else {
        *b = true;
      }
    } else {
      // Takes the next argument whatever it looks like, even one with a dash, and moves i past it
      // so that the loop does not read it as a flag.
      if (!hasValue && i + 1 < args.size()) {
        value = args[++i];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      // The value is assigned inside the alternative already held. Switching the variant to
      // another type would invalidate the pointer given out at registration.
      if (auto* str = std::get_if<std::string>(&f.value)) {
        *str = value;
      } else {
        auto v = parseInt(value);
        if (!v) {
          return fail(fmt::format("invalid value {} for flag -{}: {}", text::goQuote(value), name,
                                  v.error().text));
        }
        std::get<int64_t>(f.value) = *v;
      }
    }
    // Marked only after the value was accepted.
    f.set = true;
  }
  // i is now at the first non-flag, just after "--", or at the end, where rest_ becomes empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::optional<int> FlagSet::parseOrExitCode(std::span<const std::string> args) {
  auto st = parse(args);
  if (st) return std::nullopt;
  // Help is told apart from real errors by its text alone, so no other error may use that text.
  return st.error().text == kHelpRequested ? 0 : 2;
}

void FlagSet::printUsage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  printDefaults();
}

void FlagSet::printDefaults() const {
  for (const auto& [name, f] : byName_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the help text names the value; else the kind does.
    std::string usage = f->usage;
    std::string valueName;
    if (auto a = usage.find('`'); a != std::string::npos) {
      // "serve on `addr`" gives the value name addr and loses its quotes in the printed text. A
      // single back quote is left as it is.
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        valueName = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + valueName + usage.substr(b + 1);
      }
    }
    if (valueName.empty()) {
      if (std::holds_alternative<std::string>(f->value))
        valueName = "string";
      else if (std::holds_alternative<int64_t>(f->value))
        valueName = "int";
    }
    if (!valueName.empty()) line += " " + valueName;
    // Only a one-letter flag without a value name, such as "  -v", fits in four characters and
    // keeps its help text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    // A default equal to the kind's zero value (empty text, false or 0) is not shown.
    const bool zero = std::holds_alternative<std::string>(f->value) ? f->defText.empty()
                      : std::holds_alternative<bool>(f->value)      ? f->defText == "false"
                                                                    : f->defText == "0";
    if (!zero) {
      if (std::holds_alternative<std::string>(f->value))
        line += " (default " + text::goQuote(f->defText) + ")";
      else
        line += " (default " + f->defText + ")";
    }
    *out_ << line << "\n";
  }
}

}  // namespace zv::flags
