#include "core/text/space.h"

#include "core/text/gofmt.h"

namespace zv::text {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimAsciiSpace(std::string_view s) { return trimBytes(s, " \t\n\v\f\r"); }

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the white space at the start of s.
std::size_t leadingSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = decodeRune(s.substr(i));
    if (!r.valid || !isUnicodeSpace(r.cp)) break;
    i += r.len;
  }
  return i;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  // Walk forward and remember where the last non-space character ended: UTF-8 is decoded
  // front to back.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    i += r.len;
    if (!r.valid || !isUnicodeSpace(r.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trimBytes(std::string_view s, std::string_view cut) {
  const auto b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

}  // namespace zv::text
