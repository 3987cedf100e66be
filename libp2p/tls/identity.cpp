/*
 * Joins host keys to the certificate layer. Making one passes the marshalled public key and a
 * signing callback down to makeCertificate; verifying takes the claim from checkCertificateChain,
 * parses the host key, checks its signature over the certificate key and derives the peer id from
 * it.
 */
#include "libp2p/tls/identity.h"

namespace libp2p::tls {

zv::Result<CertificateAndKey> makeIdentityCertificate(const PrivateKey& hostKey) {
  if (hostKey.empty()) return zv::makeError(zv::Errc::kInvalid, "make certificate: no host key");
  // Capturing by reference works because makeCertificate calls the signer before it returns and
  // does not keep it.
  return makeCertificate(hostKey.publicKey().marshal(),
                         [&hostKey](std::span<const uint8_t> msg) { return hostKey.sign(msg); });
}

zv::Result<VerifiedPeer> verifyPeerCertificates(std::span<const Bytes> chain,
                                                const std::optional<PeerId>& expected,
                                                std::chrono::system_clock::time_point now) {
  auto claim = checkCertificateChain(chain, now);
  if (!claim) return std::move(claim).error();
  auto key = PublicKey::unmarshal(claim->signedKey.publicKey);
  if (!key) return zv::wrap(std::move(key).error(), "peer host key");
  if (auto ok = key->verify(signedMessage(claim->subjectPublicKeyInfo), claim->signedKey.signature);
      !ok) {
    return zv::makeError(zv::Errc::kDenied,
                         "peer host key signature over certificate key: " + ok.error().text);
  }
  PeerId id = PeerId::fromPublicKey(*key);
  // Compared only after the signature holds, so the id reported as received is one the peer has
  // proved.
  if (expected && *expected != id) {
    return zv::makeError(zv::Errc::kDenied, "peer id mismatch: expected " + expected->toBase58() +
                                                ", got " + id.toBase58());
  }
  return VerifiedPeer{std::move(id), std::move(*key)};
}

}  // namespace libp2p::tls
