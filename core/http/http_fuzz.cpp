// Fuzzes what a stranger controls in a request line and an address: the query reader, the
// unescaping and host:port splitting. None may crash, and a split address joins back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zv::http::Request req;
  req.rawQuery = text;
  (void)req.query("since");
  (void)req.query(text.substr(0, text.find('=')));
  std::string once = zv::http::queryUnescape(text);
  if (zv::http::queryUnescape(zv::http::queryEscape(text)) != text) __builtin_trap();
  if (auto hp = zv::http::splitHostPort(text)) {
    auto again = zv::http::splitHostPort(zv::http::joinHostPort(hp->first, hp->second));
    if (!again || again->first != hp->first || again->second != hp->second) __builtin_trap();
  }
  return 0;
}
