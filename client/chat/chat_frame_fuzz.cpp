// Feeds arbitrary bytes to the chat handler's frame reader, in pieces whose sizes come from
// the input itself. The reader must never take more than it was given or more than its limit,
// and a message it decodes must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/chat/chat_wire.h"
#include "core/json/gojson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  zv::chat::ChatFrameReader reader(4096);  // a small limit reaches the size checks
  std::size_t taken = 0;
  while (!in.empty() && !reader.complete()) {
    const auto chunk = in.substr(0, piece);
    auto used = reader.feed(chunk);
    if (!used) return 0;
    if (*used > chunk.size()) std::abort();
    taken += *used;
    in.remove_prefix(chunk.size());
  }
  if (taken > 4096) std::abort();
  if (!reader.complete()) return 0;
  auto m = reader.message();
  if (!m) return 0;
  const std::string wire = zv::chat::encodeChatMessage(*m);
  auto again = zv::chat::decodeChatMessage(wire);
  if (!again || zv::chat::encodeChatMessage(*again) != wire) std::abort();
  return 0;
}
