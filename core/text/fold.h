// Letter case of UTF-8 text beyond ASCII: lower-casing every character the C library knows
// a lower case of (through the "C.UTF-8" character tables, whatever the process locale), and
// case-blind comparison as equality of the lower-cased forms. Invalid UTF-8 bytes are kept
// as they are. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace zv::text {

std::string lowerUnicode(std::string_view s);
// True when both texts lower-case to the same text ("Photos" and "PHOTOS", "Été" and "été").
bool equalFold(std::string_view a, std::string_view b);

}  // namespace zv::text
