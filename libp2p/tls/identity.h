// Host identities in the libp2p TLS handshake: the certificate a host presents, and the peer
// id a received certificate proves. Built on certificate.h with the libp2p key types.
// Pure functions; any thread may call them.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/tls/certificate.h"

namespace libp2p::tls {

// A fresh certificate carrying `hostKey`'s public key and its signature.
zv::Result<CertificateAndKey> makeIdentityCertificate(const PrivateKey& hostKey);

struct VerifiedPeer {
  PeerId id;
  PublicKey key;
};

// Checks a received chain (see checkCertificateChain) and the host key's signature over the
// certificate key, and returns the peer (id and host key) it proves. With `expected`, a different
// peer id is an error (kDenied "peer id mismatch: expected A, got B").
zv::Result<VerifiedPeer> verifyPeerCertificates(
    std::span<const Bytes> chain, const std::optional<PeerId>& expected = std::nullopt,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace libp2p::tls
