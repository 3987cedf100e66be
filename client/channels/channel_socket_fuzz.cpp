// Feeds arbitrary bytes to the channel socket as messages of two windows. Whatever a window
// sends, the socket must not crash, must keep its two windows, and its owner must be one of
// them (or none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/channels/channel_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::channels;
  static zv::ManualClock clock;
  SocketDeps d;
  d.clock = &clock;
  d.withEngine = [](const std::function<void(zarvaneChannels*)>& fn) { fn(nullptr); };
  zvChannelSocket s(std::move(d));
  const auto one = s.open(), two = s.open();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Messages are split at newlines and sent by the two windows in turn.
  bool first = true;
  while (!in.empty()) {
    const auto nl = in.find('\n');
    s.onMessage(first ? one.id : two.id, in.substr(0, nl));
    first = !first;
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    clock.advance(std::chrono::milliseconds(1));
    while (one.out->take()) {
    }
    while (two.out->take()) {
    }
  }
  s.watchOnce();
  if (s.viewers().count() != 2) std::abort();
  const auto owner = s.viewers().owner().id;
  if (owner != 0 && owner != one.id && owner != two.id) std::abort();
  return 0;
}
