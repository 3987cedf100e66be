// The keyring and the sealing key file are read from the state folder at start. Reading must
// never crash; a keyring that reads must survive a save and a reload unchanged, and a key
// file that reads must give a key that writes back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/heldmail/box_key.h"
#include "client/heldmail/keyring.h"
#include "core/json/gojson.h"
#include "core/json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto keys = zv::heldmail::decodeKeyring(bytes)) {
    const std::string saved = zv::heldmail::encodeKeyring(*keys);
    auto again = zv::heldmail::decodeKeyring(saved);
    if (!again || zv::heldmail::encodeKeyring(*again) != saved) std::abort();
  }
  if (auto key = zv::heldmail::decodeBoxKeyFile(bytes)) {
    auto again = zv::heldmail::decodeBoxKeyFile(zv::heldmail::encodeBoxKeyFile(*key));
    if (!again || again->pub() != key->pub()) std::abort();
  }
  return 0;
}
