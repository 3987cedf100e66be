/*
 * Makes the secret token of a circle and derives two other forms from it, a hashed id and a short
 * label. Both derivations trim the token first, so one pasted with a line feed still leads to the
 * same room.
 */
#include "core/room/room.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/json/record.h"
#include "core/text/base32.h"
#include "core/text/space.h"

namespace zv::room {

Result<std::string> GenerateToken() {
  // 20 bytes are 160 bits, which split evenly into 32 base32 digits of 5 bits, so no padding
  // arises.
  std::uint8_t raw[20];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return makeError(Errc::kFailed, "secure random source failed");
  }
  return zv::text::base32Encode(raw);
}

std::string ID(std::string_view token) {
  token = text::trimAsciiSpace(token);
  if (token.empty()) return {};
  static constexpr char kPrefix[] = "halvik-room";  // and its terminating zero byte
  unsigned char digest[32];
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The prefix goes in with its zero byte, 12 bytes in all; hashing 11 would change every id. The
  // chain stops at the first failure, and the free below accepts null.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kPrefix, sizeof kPrefix) == 1 &&
                  EVP_DigestUpdate(ctx, token.data(), token.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == sizeof digest;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};  // only when the library cannot allocate
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // The high half comes first: 0x3a gives "3a".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string ShortLabel(std::string_view token) {
  token = text::trimAsciiSpace(token);
  if (token.empty()) return "(default / public)";
  if (token.size() > 6) return std::string(token.substr(0, 6)) + "\u2026";
  return std::string(token);
}

ZV_RECORD_FIELDS(Joined) {
  v("token", r.token, json::kAlways);
  v("name", r.name, json::kOmitEmpty);
  v("at", r.at, json::kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(Joined)

}  // namespace zv::room
