// The nickname file's reader takes whatever bytes are on disk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/peers/nicknames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto names =
      zv::peers::Nicknames::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (names) {
    for (const auto& [peer, name] : *names) (void)zv::peers::cleanName(name);
  }
  return 0;
}
