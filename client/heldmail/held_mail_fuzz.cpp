// Held records come from the signal and, inside the seal, from any machine that knows this
// machine's published key. Opening and checking one must never crash, whatever the record
// or the sealed bytes hold. The first byte picks what the rest is: a JSON record, or the
// plaintext of a box sealed to this machine (which reaches the body's reading and checks).
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/heldmail/held_mail.h"
#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/text/base64.h"

namespace {

const zv::heldmail::BoxKeyPair& key() {
  static const auto k = zv::heldmail::BoxKeyPair::fromPrivate(std::string(32, '\x42')).value();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  zv::wire::ChatMail record;
  if (data[0] & 1) {
    std::string box(rest.size() + crypto_box_SEALBYTES, '\0');
    if (sodium_init() < 0 || crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()),
                                             reinterpret_cast<const unsigned char*>(rest.data()),
                                             rest.size(), key().pub().data()) != 0) {
      std::abort();
    }
    record.box = zv::text::toBase64(box);
  } else {
    auto j = zv::json::Parse(rest);
    if (!j || !fromJson(*j, record)) return 0;
  }
  auto opened = zv::heldmail::openHeldRecord(&key(), "12D3KooWSelf", record);
  // Whatever is dropped says why, except the few silent skips; a body comes with its sender.
  if (opened.body && opened.sender.empty()) std::abort();
  return 0;
}
