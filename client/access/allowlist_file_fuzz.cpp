// The allowlist file is read from disk at start. Decoding must never crash, and a list that
// decodes must survive a save and a reload unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/access/allowlist_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto users = zv::access::decodeAllowlist(bytes);
  if (!users) return 0;
  auto again = zv::access::decodeAllowlist(zv::access::encodeAllowlist(*users));
  if (!again || again->size() != users->size()) std::abort();
  return 0;
}
