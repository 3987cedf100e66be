/*
 * Decodes a base64 public key and signature, checks the signature over the message and derives the
 * user id from the key itself; the first step that fails returns a default ProofCheck with no id.
 */
#include "client/access/auth_proof.h"

#include <sodium.h>

#include <optional>

#include "client/access/auth_user.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::access {

namespace {
// Standard base64 with padding; the URL-safe alphabet is refused.
std::optional<libp2p::Bytes> bytesFromBase64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // Room for three bytes per four characters: 44 characters get 36 bytes, enough for a 32-byte
  // value.
  libp2p::Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium can report success even when it stops early at a foreign
  // character, so end must also reach the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}
}  // namespace

ProofCheck verifyAuthProof(std::string_view message, std::string_view publicKey,
                           std::string_view signature) {
  auto keyBytes = bytesFromBase64(publicKey);
  if (!keyBytes) return {};
  auto key = libp2p::PublicKey::unmarshal(*keyBytes);
  if (!key) return {};
  auto sig = bytesFromBase64(signature);
  if (!sig) return {};
  if (!key->verify(libp2p::asBytes(message), *sig)) return {};
  std::string id = libp2p::PeerId::fromPublicKey(*key).toBase58();
  return {true, id, shortId(id)};
}

}  // namespace zv::access
