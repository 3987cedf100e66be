// Invite codes come from strangers (the guest page, the handshake). Decoding must never crash,
// and whatever decodes must encode back to a code that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/access/invite_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = zv::access::decodeInvite(text)) {
    auto code = zv::access::encodeInvite(d->circleToken, d->nonce);
    if (!code) std::abort();
    auto again = zv::access::decodeInvite(*code);
    if (!again || again->circleToken != d->circleToken || again->nonce != d->nonce) std::abort();
  }
  if (auto key = zv::access::decodeBrowserInvite(text)) {
    if (key->size() != 16) std::abort();
  }
  return 0;
}
