/*
 * Converts between UTF-8 bytes and code points, one character per call and with no state in
 * between. decodeUtf8 takes the length from the first byte, gathers six bits from each further
 * byte and then checks the value against that length. A failed decode has length 0, so a caller
 * that steps by len must choose its own step there.
 */
#include "core/text/utf8.h"

namespace zv::text {

Utf8Char decodeUtf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 && b0 < 0xF5   ? 4
                          : b0 >= 0xE0              ? 3
                          : b0 >= 0xC2 && b0 < 0xE0 ? 2
                                                    : 0;
  if (len == 0 || i + len > s.size()) return {};
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E6 97 A5 starts as 0x6, becomes 0x197 and ends as U+65E5.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // A value that would fit a shorter form is overlong: E0 80 80 decodes to 0 and fails here.
  // Two-byte forms need no such test, because C2 80 already gives 0x80.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {};
  }
  return {cp, len};
}

void appendUtf8(std::string& out, char32_t cp) {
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

}  // namespace zv::text
