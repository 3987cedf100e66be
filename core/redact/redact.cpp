#include "core/redact/redact.h"

namespace zv::redact {

std::string Code(std::string_view kind, std::string_view code) {
  std::string out(kind);
  out += " code";
  if (code.empty()) return out + " (empty)";
  // Count characters, not bytes, so that the tail never splits a UTF-8 sequence.
  size_t chars = 0;
  for (unsigned char c : code) chars += (c & 0xC0) != 0x80;
  if (chars <= 3) return out + " (" + std::to_string(chars) + " characters)";
  size_t start = code.size();
  for (int seen = 0; start > 0 && seen < 3;) {
    --start;
    if ((static_cast<unsigned char>(code[start]) & 0xC0) != 0x80) ++seen;
  }
  return out + " …" + std::string(code.substr(start));
}

}  // namespace zv::redact
