/*
 * Classifies white space and trims it, once by bytes and once by decoded UTF-8 characters.
 * trimAsciiSpace hands its fixed set to trimBytes, while trimSpace walks the text with decodeRune
 * and asks isUnicodeSpace about each character. The trimmed results are views, so the caller's
 * bytes must outlive them.
 */
#include "core/text/space.h"

#include "core/text/gofmt.h"

namespace zv::text {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimAsciiSpace(std::string_view s) { return trimBytes(s, " \t\n\v\f\r"); }

std::string_view trimBytes(std::string_view s, std::string_view cut) {
  const auto b = s.find_first_not_of(cut);
  // Nothing is left to keep; the empty view still points at the end of s. Past this line
  // find_last_not_of must find a byte, so the length cannot wrap.
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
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

std::string_view trimSpace(std::string_view s) {
  // begin == s.size() means that no kept character was seen yet, which no real start can equal.
  // For " a b " begin stays 1 while end moves from 2 to 4, giving "a b" with its inner space.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    if (!r.valid || !isUnicodeSpace(r.cp)) {
      if (begin == s.size()) begin = i;
      end = i + r.len;
    }
    i += r.len;
  }
  if (begin == s.size()) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

}  // namespace zv::text
