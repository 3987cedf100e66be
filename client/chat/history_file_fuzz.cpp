// Feeds arbitrary bytes to the history file loader. Whatever it accepts must be written back
// and read again to the same lines and read marks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/chat/history_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto file = zv::chat::decodeHistory(in);
  if (!file) return 0;
  const std::string bytes = zv::chat::encodeHistory(file->messages, file->reads);
  auto again = zv::chat::decodeHistory(bytes);
  if (!again || again->messages.size() != file->messages.size() || again->reads != file->reads) {
    std::abort();
  }
  if (zv::chat::encodeHistory(again->messages, again->reads) != bytes) std::abort();
  return 0;
}
