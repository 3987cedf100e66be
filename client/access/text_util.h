// Small text helpers private to the access module.
#pragma once

#include <string>
#include <string_view>

namespace zv::access::detail {

inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

inline std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// Equality that takes the same time wherever the first difference lies. A length difference
// is not hidden; codes of one kind have one length.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zv::access::detail
