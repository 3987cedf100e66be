#include "client/authnet/stream_json.h"

#include <array>

namespace zv::authnet {

libp2p::Task<Result<std::string>> readJsonValue(libp2p::Stream& s, std::size_t limit) {
  access::JsonValueSplitter split(limit);
  // One byte at a time: a record is small, and nothing after it may be taken from the stream.
  std::array<std::uint8_t, 1> buf{};
  while (!split.complete()) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return makeError(Errc::kClosed, "unexpected end of stream");
    auto used = split.feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    if (!used) co_return std::move(used).error();
  }
  co_return split.value();
}

libp2p::Task<Status> writeText(libp2p::Stream& s, std::string text) {
  co_return co_await s.write(libp2p::asBytes(text));
}

}  // namespace zv::authnet
