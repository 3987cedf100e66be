/*
 * Builds peer ids from public keys and checks ids that arrive as bytes or text. parse() decodes
 * text and hands the bytes to fromBytes(), so both routes pass the same size, multihash and
 * inlined-key checks. matches() derives the id again from the key, which works for inlined and
 * hashed ids alike.
 */
#include "libp2p/crypto/peer_id.h"

#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multihash.h"

namespace libp2p {
namespace {
zv::Error invalidId(std::string_view why) {
  return zv::makeError(zv::Errc::kInvalid, "invalid peer id: " + std::string(why));
}
}  // namespace

PeerId PeerId::fromPublicKey(const PublicKey& key) {
  const Bytes encoded = key.marshal();
  // An Ed25519 key encodes to 36 bytes (2 for the type field, 2 for the Data header, 32 of key),
  // so it is inlined.
  if (encoded.size() <= kMaxInlineKeySize) {
    return PeerId(multihash::encode(multihash::identity(encoded)));
  }
  return PeerId(multihash::encode(multihash::sha256(encoded)));
}

zv::Result<PeerId> PeerId::fromBytes(BytesView bytes) {
  if (bytes.size() > kMaxSize) return invalidId("too long");
  auto mh = multihash::decode(bytes);
  if (!mh) return invalidId(mh.error().text);
  if (mh->code == multihash::kIdentity) {
    // Unmarshalled only to validate it; a SHA-256 digest holds no key to check.
    if (!PublicKey::unmarshal(mh->digest)) return invalidId("inlined public key is malformed");
  } else if (mh->code != multihash::kSha2_256) {
    return invalidId("unsupported multihash");
  }
  return PeerId(Bytes(bytes.begin(), bytes.end()));
}

zv::Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return invalidId("empty");
  // The identity code 0x00 becomes a leading '1' in base58 and the SHA-256 prefix 0x12 0x20
  // becomes "Qm"; other text is read as a CID.
  zv::Result<Bytes> raw = (text.starts_with("Qm") || text.starts_with('1'))
                              ? base58Decode(text)
                              : cid::parseLibp2pKey(text);
  if (!raw) return invalidId(raw.error().text);
  return fromBytes(*raw);
}

std::string PeerId::toBase58() const { return base58Encode(bytes_); }

std::string PeerId::toCid() const { return cid::encodeLibp2pKey(bytes_); }

std::optional<PublicKey> PeerId::inlinedPublicKey() const {
  auto mh = multihash::decode(bytes_);
  if (!mh || mh->code != multihash::kIdentity) return std::nullopt;
  auto key = PublicKey::unmarshal(mh->digest);
  if (!key) return std::nullopt;
  return std::move(*key);
}

bool PeerId::matches(const PublicKey& key) const {
  return !bytes_.empty() && fromPublicKey(key) == *this;
}

}  // namespace libp2p

// Hashes the same bytes operator== compares, so equal ids get equal hashes.
std::size_t std::hash<libp2p::PeerId>::operator()(const libp2p::PeerId& id) const noexcept {
  return std::hash<std::string_view>{}(libp2p::asString(id.bytes()));
}
