// Feeds arbitrary text to the partial-file side record parser. A record that parses must
// write back to a text that parses to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/partfile/partfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = zv::partfile::ParsePartMeta(text);
  if (!got.found) return 0;
  const auto back = zv::partfile::ParsePartMeta(zv::json::Marshal(toJson(got.meta)));
  if (!back.found || back.meta.size != got.meta.size || back.meta.modTime != got.meta.modTime) {
    std::abort();
  }
  return 0;
}
