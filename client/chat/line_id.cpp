/*
 * Turns 16 random bytes into an id, or the given time when no random bytes can be had.
 */
#include "client/chat/line_id.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>

#include "libp2p/multiformats/multibase.h"

namespace zv::chat {

bool secureRandom(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string newChatLineID(const RandomSource& random, WallTime now) {
  std::array<std::uint8_t, 16> raw{};
  // An empty function counts as a failed source, since calling it would throw.
  if (random && random(raw)) {
    // The multibase text is the base64url text behind its one-letter prefix.
    return libp2p::multibase::encode(libp2p::multibase::Base::kBase64Url,
                                     libp2p::BytesView(raw.data(), raw.size()))
        .substr(1);
  }
  auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  std::string digits;
  // Runs at least once, so a zero time still gives "t0"; 37 ns gives "t11".
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[ns % 36]);
    ns /= 36;
  } while (ns != 0);
  return "t" + digits;
}

}  // namespace zv::chat
