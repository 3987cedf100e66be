// Length-prefixed JSON frames: a 4-byte big-endian length n (1 to 16,777,216) followed by n
// bytes of JSON text; nothing between frames. After any error the stream's position is
// undefined and the caller abandons the stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/gojson.h"
#include "core/wire/bytes.h"

namespace zv::wire {

inline constexpr std::uint32_t kMaxFrame = 16 * 1024 * 1024;

// "empty json frame" for 0, "json frame too large: <n> bytes" above kMaxFrame (kind kTooLarge).
Status checkFrameLength(std::uint64_t n);
std::array<std::uint8_t, 4> frameHeader(std::uint32_t n);

// Writes one frame holding the given JSON text; refuses an oversized text before writing
// anything. The length and the text go out as two writes.
Status writeFramePayload(ByteWriter& w, std::string_view json);
// Reads one frame's payload; never reads the payload of a refused length.
Result<std::string> readFramePayload(ByteReader& r);

Status WriteJSONFrame(ByteWriter& w, const json::Json& value);
Result<json::Json> ReadJSONFrame(ByteReader& r);

// Frames of a record type with toJson/fromJson (the records of this module).
template <class T>
Status WriteJSONFrame(ByteWriter& w, const T& record) {
  return writeFramePayload(w, json::Marshal(toJson(record)));
}
template <class T>
Status ReadJSONFrame(ByteReader& r, T& out) {
  auto v = ReadJSONFrame(r);
  if (!v) return std::move(v).error();
  return fromJson(*v, out);
}

}  // namespace zv::wire
