// One UTF-8 character at a time: decoding a code point from bytes and appending one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::text {

struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 0;  // 0: the bytes at that place are not a valid character
};

// The character that starts at s[i] (i < s.size()). Overlong forms, surrogates, code points
// above U+10FFFF and cut-short sequences are invalid (len 0).
Utf8Char decodeUtf8(std::string_view s, std::size_t i);

// Appends `cp` (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace zv::text
