// The libp2p TLS certificate: how a peer proves its libp2p identity inside a TLS 1.3 handshake.
//
// Each side presents one self-signed X.509 certificate made with a fresh ECDSA P-256 key that
// has nothing to do with its host key. The certificate carries an extension (OID
// 1.3.6.1.4.1.53594.1.1) holding the DER structure
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// where publicKey is the host's public key in the libp2p protobuf form and signature is the host
// key's signature over "libp2p-tls-handshake:" followed by the certificate's DER
// SubjectPublicKeyInfo.
//
// This header holds the X.509 layer, which knows nothing of key types: building a certificate
// from a signing callback, and checking a received chain down to the SignedKey it carries.
// libp2p/tls/identity.h adds the host keys and peer ids on top. All functions are pure and
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace libp2p::tls {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// The ALPN protocol both sides offer.
inline constexpr std::string_view kAlpn = "libp2p";

struct SignedKey {
  Bytes publicKey;  // protobuf-encoded libp2p public key
  Bytes signature;  // host key signature over kSignaturePrefix + SubjectPublicKeyInfo
};

// DER of SignedKey, and its strict parser (definite minimal lengths, nothing trailing).
Bytes encodeSignedKey(const SignedKey& k);
zv::Result<SignedKey> decodeSignedKey(std::span<const uint8_t> der);

// A certificate and its private key, ready for a TLS library.
struct CertificateAndKey {
  Bytes certificateDer;
  Bytes privateKeyDer;  // PKCS#8, unencrypted
};

// Signs a message with the host key.
using HostSigner = std::function<zv::Result<Bytes>(std::span<const uint8_t> message)>;

struct CertificateOptions {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  bool criticalExtension = false;
};

// A fresh P-256 key and a self-signed certificate carrying the host's signed key. Valid from an
// hour before `now` (clock skew) for 100 years.
zv::Result<CertificateAndKey> makeCertificate(std::span<const uint8_t> hostPublicKeyProto,
                                              const HostSigner& sign,
                                              const CertificateOptions& opts = {});

// What a received chain says once its X.509 checks pass.
struct CertificateClaim {
  SignedKey signedKey;
  Bytes subjectPublicKeyInfo;  // DER, the bytes the host key signed after the prefix
};

// Checks a received chain: exactly one certificate, DER that parses completely, valid at `now`,
// a valid self-signature, no unique ids, no critical extension other than ones understood, and
// exactly one libp2p extension whose value is a well-formed SignedKey. Does not check the host
// key's signature (that needs the key types: see identity.h).
zv::Result<CertificateClaim> checkCertificateChain(
    std::span<const Bytes> chain,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The message the host key signs for a certificate key.
Bytes signedMessage(std::span<const uint8_t> subjectPublicKeyInfo);

}  // namespace libp2p::tls
