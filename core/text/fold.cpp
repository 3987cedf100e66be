#include "core/text/fold.h"

#include <locale.h>
#include <wctype.h>

#include "core/text/utf8.h"

namespace zv::text {

namespace {

// The character tables of "C.UTF-8", made once; null when the system has none (then only
// ASCII letters change case).
locale_t utf8Tables() {
  static const locale_t tables = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return tables;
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
    auto [cp, len] = decodeUtf8(s, i);
    if (len == 0) {
      out.push_back(s[i++]);
      continue;
    }
    appendUtf8(out, lowerOf(cp));
    i += len;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return lowerUnicode(a) == lowerUnicode(b);
}

}  // namespace zv::text
