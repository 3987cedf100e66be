#include "core/text/space.h"

namespace zv::text {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimAsciiSpace(std::string_view s) { return trimBytes(s, " \t\n\v\f\r"); }

std::string_view trimBytes(std::string_view s, std::string_view cut) {
  const auto b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

}  // namespace zv::text
