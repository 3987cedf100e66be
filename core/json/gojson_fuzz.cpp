// Any bytes, as a JSON string value or as a key, must be written without failing, and what is
// written must read back as the same text once invalid UTF-8 has been replaced. Any bytes given
// to the reader must give a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json/gojson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  (void)zv::json::Parse(s);

  zv::json::Json obj = zv::json::Json::object();
  obj[s] = s;
  const std::string text = zv::json::Marshal(obj);
  auto back = zv::json::Parse(text);
  if (!back || !back->is_object() || back->size() != 1) std::abort();
  const auto it = back->begin();
  const std::string key = it.key();
  const zv::json::Json& value = it.value();
  if (!value.is_string() || value.get_ref<const std::string&>() != key) std::abort();
  // Once replaced, the text is stable.
  const std::string again = zv::json::Marshal(*back);
  auto third = zv::json::Parse(again);
  if (!third || zv::json::Marshal(*third) != again) std::abort();
  // Valid UTF-8 goes through untouched.
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid; ++i)
    valid = static_cast<unsigned char>(s[i]) < 0x80;
  if (valid && key != s) std::abort();
  return 0;
}
