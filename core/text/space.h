// White space: the six ASCII bytes " \t\n\v\f\r" (what isspace accepts in the C locale), and
// the Unicode white space that peers' texts may carry around a message. Pure functions; any
// thread may call them.
#pragma once

#include <string_view>

namespace zv::text {

bool isAsciiSpace(char c);

// s without ASCII white space at either end; a view into s.
std::string_view trimAsciiSpace(std::string_view s);

// s without any of the bytes in `cut` at either end; a view into s.
std::string_view trimBytes(std::string_view s, std::string_view cut);

// The ASCII spaces, U+0085, U+00A0 and the characters of Unicode's White_Space property
// (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// s without Unicode white space at either end; a view into s. Bytes that are not UTF-8 are
// not space.
std::string_view trimSpace(std::string_view s);

}  // namespace zv::text
