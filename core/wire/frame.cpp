/*
 * Sends and receives JSON values as frames: a four-byte length, highest byte first, followed by
 * the text. Writing marshals the value and sends header and payload as two writes; reading takes
 * the header, checks the length and collects the payload before parsing it. A rejected length
 * leaves the payload unread, so the stream is then not at the start of a frame.
 */
#include "core/wire/frame.h"

#include <string>

namespace zv::wire {

// The 64-bit parameter lets the writer pass a size before it is narrowed to the header's 32 bits.
Status checkFrameLength(std::uint64_t n) {
  if (n == 0) return makeError(Errc::kProtocol, "empty json frame");
  if (n > kMaxFrame) {
    return makeError(Errc::kTooLarge, "json frame too large: " + std::to_string(n) + " bytes");
  }
  return {};
}

// Each cast keeps the low eight bits, so 300 becomes 0, 0, 1, 44.
std::array<std::uint8_t, 4> frameHeader(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Status writeFramePayload(ByteWriter& w, std::string_view text) {
  if (text.size() > kMaxFrame) return checkFrameLength(text.size());
  const auto header = frameHeader(static_cast<std::uint32_t>(text.size()));
  if (auto st = w.write(header); !st) return st;
  return w.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<std::string> readFramePayload(ByteReader& r) {
  std::array<std::uint8_t, 4> header;
  if (auto st = readFull(r, header); !st) return std::move(st).error();
  // Widening before the shift matters: a uint8_t promotes to int, where a high first byte would
  // reach the sign bit.
  const std::uint32_t n = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                          std::uint32_t(header[2]) << 8 | header[3];
  if (auto st = checkFrameLength(n); !st) return std::move(st).error();
  // Grow with what actually arrives, so a length alone cannot make us hold 16 MiB.
  std::string payload;
  constexpr std::size_t kChunk = 64 * 1024;
  while (payload.size() < n) {
    const std::size_t have = payload.size();
    // A payload of 150000 bytes arrives in steps of 65536, 65536 and 18928.
    const std::size_t step = std::min<std::size_t>(kChunk, n - have);
    payload.resize(have + step);
    auto st = readFull(r, {reinterpret_cast<std::uint8_t*>(payload.data()) + have, step});
    if (!st) {
      // readFull sees only its own chunk and says "EOF" when that chunk got nothing; after earlier
      // chunks the frame is cut short, so the text is replaced. This relies on the exact wording
      // in readFull.
      if (have > 0 && st.error().text == "EOF") return makeError(Errc::kClosed, "unexpected EOF");
      return std::move(st).error();
    }
  }
  return payload;
}

Status WriteJSONFrame(ByteWriter& w, const json::Json& value) {
  return writeFramePayload(w, json::Marshal(value));
}

Result<json::Json> ReadJSONFrame(ByteReader& r) {
  auto payload = readFramePayload(r);
  if (!payload) return std::move(payload).error();
  return json::Parse(*payload);
}

}  // namespace zv::wire
