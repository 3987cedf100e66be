#include "core/text/fold.h"

#include <locale.h>
#include <wctype.h>

namespace zv::text {

namespace {

// The character tables of "C.UTF-8", made once; null when the system has none (then only
// ASCII letters change case).
locale_t utf8Tables() {
  static const locale_t tables = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return tables;
}

// One UTF-8 character at s[i]: its code point and length, or length 0 for a bad sequence.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 && b0 < 0xF5   ? 4
                          : b0 >= 0xE0              ? 3
                          : b0 >= 0xC2 && b0 < 0xE0 ? 2
                                                    : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {0, 0};
  }
  return {cp, len};
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

char32_t lowerOf(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
  locale_t t = utf8Tables();
  if (!t) return cp;
  const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), t));
  // A character whose lower case is not a valid one stays as it is.
  return lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF) ? cp : lower;
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (len == 0) {
      out.push_back(s[i++]);
      continue;
    }
    encode(out, lowerOf(cp));
    i += len;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return lowerUnicode(a) == lowerUnicode(b);
}

}  // namespace zv::text
