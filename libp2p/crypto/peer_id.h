// PeerId: the multihash of a peer's protobuf-encoded public key — an identity multihash
// when that encoding is at most 42 bytes (Ed25519 keys), else SHA-256.
// Text forms: base58btc of the multihash ("12D3KooW...", "Qm...") is what we write;
// parse() also reads a CIDv1 libp2p-key in any multibase ("bafzaa...").
// PeerId is a small immutable value, ordered and hashable, safe to share between threads.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

class PeerId {
 public:
  static constexpr std::size_t kMaxInlineKeySize = 42;
  // Bound on the multihash bytes a peer id may have (identity peer ids hold whole keys).
  static constexpr std::size_t kMaxSize = 128;

  PeerId() = default;  // empty; toBase58() gives ""

  static PeerId fromPublicKey(const PublicKey& key);
  // From multihash bytes (as in a p2p multiaddr component or a protobuf field). Errors
  // (kInvalid): not a multihash, over kMaxSize, an identity multihash that is not a public key.
  static zv::Result<PeerId> fromBytes(BytesView multihash);
  // From base58btc text or a CIDv1 libp2p-key. Errors: kInvalid "invalid peer id: ...".
  static zv::Result<PeerId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  std::string toBase58() const;
  std::string toCid() const;  // base32 CIDv1 libp2p-key

  // The public key inlined in an identity peer id; nullopt for SHA-256 peer ids.
  std::optional<PublicKey> inlinedPublicKey() const;
  // True when this id is the id of `key`.
  bool matches(const PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  explicit PeerId(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

}  // namespace libp2p

template <>
struct std::hash<libp2p::PeerId> {
  std::size_t operator()(const libp2p::PeerId& id) const noexcept;
};
