/*
 * ORs the XOR of each byte pair into one accumulator, so the loop has no early exit.
 */
#include "client/access/text_util.h"

namespace zv::access::detail {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early return.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zv::access::detail
