/*
 * Answers the key and peer id calls with fixed results, whatever the arguments: those returning a
 * Result or Status fail through unimpl(), the others give a placeholder name, empty values, false
 * or 0. The PeerId members and the hash are also defined in peer_id.cpp, so a program can link
 * only one of the two files.
 */
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace libp2p {
namespace {
zv::Error unimpl() { return zv::makeError(zv::Errc::kUnsupported, "unimplemented"); }
}  // namespace
std::string_view keyTypeName(KeyType) { return "?"; }
zv::Result<PublicKey> PublicKey::unmarshal(BytesView) { return unimpl(); }
zv::Result<PublicKey> PublicKey::fromRaw(KeyType, BytesView) { return unimpl(); }
Bytes PublicKey::marshal() const { return {}; }
zv::Status PublicKey::verify(BytesView, BytesView) const { return unimpl(); }
PrivateKey::~PrivateKey() = default;
zv::Result<PrivateKey> PrivateKey::generateEd25519() { return unimpl(); }
zv::Result<PrivateKey> PrivateKey::ed25519FromSeed(BytesView) { return unimpl(); }
zv::Result<PrivateKey> PrivateKey::unmarshal(BytesView) { return unimpl(); }
Bytes PrivateKey::marshal() const { return {}; }
zv::Result<Bytes> PrivateKey::sign(BytesView) const { return unimpl(); }
PeerId PeerId::fromPublicKey(const PublicKey&) { return {}; }
zv::Result<PeerId> PeerId::fromBytes(BytesView) { return unimpl(); }
zv::Result<PeerId> PeerId::parse(std::string_view) { return unimpl(); }
std::string PeerId::toBase58() const { return {}; }
std::string PeerId::toCid() const { return {}; }
std::optional<PublicKey> PeerId::inlinedPublicKey() const { return {}; }
bool PeerId::matches(const PublicKey&) const { return false; }
}  // namespace libp2p
// Equal ids still hash equal, as a hash must, but the constant puts every id in the same bucket.
std::size_t std::hash<libp2p::PeerId>::operator()(const libp2p::PeerId&) const noexcept {
  return 0;
}
