// ASCII white space: the six bytes " \t\n\v\f\r" (what isspace accepts in the C locale).
// Non-ASCII spaces are left alone. Pure functions; any thread may call them.
#pragma once

#include <string_view>

namespace zv::text {

bool isAsciiSpace(char c);

// s without ASCII white space at either end; a view into s.
std::string_view trimAsciiSpace(std::string_view s);

// s without any of the bytes in `cut` at either end; a view into s.
std::string_view trimBytes(std::string_view s, std::string_view cut);

}  // namespace zv::text
