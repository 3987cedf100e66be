// Feeds arbitrary bytes to the frame reader: frames are read until the first error. Each value
// read must be writable, what is written must read back, and after that one pass the text must
// be stable (the first pass may normalise, e.g. -0E8 is written as -0 and read back as 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/gojson.h"
#include "core/wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::wire::MemoryReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < 64; ++i) {
    auto v = zv::wire::ReadJSONFrame(in);
    if (!v) break;
    zv::wire::StringWriter out;
    if (!zv::wire::WriteJSONFrame(out, *v)) std::abort();
    zv::wire::MemoryReader again(out.data());
    auto back = zv::wire::ReadJSONFrame(again);
    if (!back) std::abort();
    const std::string text = zv::json::Marshal(*back);
    auto third = zv::json::Parse(text);
    if (!third || zv::json::Marshal(*third) != text) std::abort();
  }
  return 0;
}
