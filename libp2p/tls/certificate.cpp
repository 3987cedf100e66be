/*
 * Builds a self-signed X.509 certificate that carries a host-signed key in one extension, and
 * takes a received one apart again. When building, a new P-256 key is encoded, passed through
 * signedMessage to the caller's signer, and the answer goes into the extension before the
 * certificate is signed with its own key. When checking, the chain passes size, parse, validity,
 * self-signature and extension checks in turn, and the caller gets back the SignedKey with the
 * encoded certificate key, enough to rebuild the signed message. No state outlives a call, and
 * OpenSSL objects sit in unique_ptr wrappers, so an early return frees them.
 */
#include "libp2p/tls/certificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

namespace libp2p::tls {

using zv::Errc;
using zv::makeError;
using zv::Result;

namespace {

// The whole certificate is bounded well below this; anything larger is not one of ours.
constexpr size_t kMaxCertificateSize = 64 * 1024;

// The free function is a template argument, so the deleter is an empty type and these pointers
// store no function pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Writes a DER length in its shortest form. Below 128 it is one byte; otherwise a count byte with
// the high bit set comes first, then the length in big-endian order. For 300 (0x12c) the output is
// 0x82 0x01 0x2c.
void appendLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[sizeof(size_t)];
  int len = 0;
  // Bytes are collected lowest first, so the loop at the end walks backwards to emit the highest
  // first. Stopping at v == 0 leaves no leading zero byte, which readTlv would reject.
  for (size_t v = n; v != 0; v >>= 8) tmp[len++] = static_cast<uint8_t>(v & 0xff);
  out.push_back(static_cast<uint8_t>(0x80 | len));
  while (len > 0) out.push_back(tmp[--len]);
}

// The value must not be a view into `out`: the pushes before the insert can reallocate the vector
// and leave the view dangling.
void appendTlv(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  out.push_back(tag);
  appendLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Reads one DER element with the given tag from the front of `in`, strictly: definite
// minimal-length encoding, no more than 4 length bytes.
Result<std::span<const uint8_t>> readTlv(std::span<const uint8_t>& in, uint8_t tag) {
  // Tag and first length byte must both be present before either is read.
  if (in.size() < 2) return makeError(Errc::kInvalid, "truncated element");
  if (in[0] != tag) return makeError(Errc::kInvalid, "unexpected element tag");
  size_t len = in[1];
  size_t pos = 2;
  // With the high bit set, the low seven bits count the length bytes that follow. For 0x82 0x01
  // 0x2c, n is 2, len becomes 300 and pos ends at 4.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // A count of zero is the indefinite form, which DER forbids. The cap of four keeps the
    // accumulated length within 32 bits.
    if (n == 0 || n > 4) return makeError(Errc::kInvalid, "bad element length");
    if (in.size() < pos + n) return makeError(Errc::kInvalid, "truncated element");
    if (in[pos] == 0) return makeError(Errc::kInvalid, "non-minimal element length");
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | in[pos + i];
    // A length under 128 fits the short form, so 0x81 0x06 is refused. Together with the
    // leading-zero check this leaves one accepted encoding for each length.
    if (len < 0x80) return makeError(Errc::kInvalid, "non-minimal element length");
    pos += n;
  }
  // Compared by subtraction because pos + len could wrap where size_t is 32 bits; pos is already
  // known to be within the input.
  if (in.size() - pos < len) return makeError(Errc::kInvalid, "truncated element");
  // The result is a view into the caller's buffer, not a copy. `in` moves past the element only on
  // success, so what is left in it afterwards is what follows the element.
  auto value = in.subspan(pos, len);
  in = in.subspan(pos + len);
  return value;
}

// The text names the failed step only; the reason held in OpenSSL's error queue is not included.
std::string opensslError(std::string_view what) { return std::string(what) + " failed"; }

// The final 1 makes OpenSSL accept only the dotted numeric form, not object names.
ObjPtr extensionObject() { return ObjPtr(OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1)); }

// The first call, with a null output, returns just the size; the second fills the buffer. OpenSSL
// advances the pointer it is given, hence the separate `p`.
Result<Bytes> derOf(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return makeError(opensslError("encode certificate"));
  Bytes out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// Same two-pass pattern as derOf, yielding the DER SubjectPublicKeyInfo. Both making and checking
// use it, so the two sides build the signed message from the same encoding.
Result<Bytes> spkiOf(EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return makeError(opensslError("encode public key"));
  Bytes out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

}  // namespace

// The body is built first because the outer header needs its final size. Key {1} and signature {2}
// give 30 06 04 01 01 04 01 02.
Bytes encodeSignedKey(const SignedKey& k) {
  Bytes body;
  appendTlv(body, 0x04, k.publicKey);
  appendTlv(body, 0x04, k.signature);
  Bytes out;
  appendTlv(out, 0x30, body);
  return out;
}

Result<SignedKey> decodeSignedKey(std::span<const uint8_t> der) {
  auto seq = readTlv(der, 0x30);
  if (!seq) return zv::wrap(std::move(seq).error(), "signed key");
  // readTlv has advanced `der` past the sequence, so anything left lies outside it. The later
  // check on `body` does the same for bytes inside the sequence after the signature.
  if (!der.empty()) return makeError(Errc::kInvalid, "signed key: trailing bytes");
  auto body = *seq;
  auto pub = readTlv(body, 0x04);
  if (!pub) return zv::wrap(std::move(pub).error(), "signed key: public key");
  auto sig = readTlv(body, 0x04);
  if (!sig) return zv::wrap(std::move(sig).error(), "signed key: signature");
  if (!body.empty()) return makeError(Errc::kInvalid, "signed key: trailing bytes");
  // Copied, because both views point into the caller's input and the result may outlive it.
  return SignedKey{Bytes(pub->begin(), pub->end()), Bytes(sig->begin(), sig->end())};
}

Bytes signedMessage(std::span<const uint8_t> subjectPublicKeyInfo) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), subjectPublicKeyInfo.begin(), subjectPublicKeyInfo.end());
  return msg;
}

// The host key and the signature are treated as opaque bytes: neither is parsed or verified here,
// so a signer that does not match hostPublicKeyProto still yields a certificate.
Result<CertificateAndKey> makeCertificate(std::span<const uint8_t> hostPublicKeyProto,
                                          const HostSigner& sign, const CertificateOptions& opts) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return makeError(opensslError("generate certificate key"));
  auto spki = spkiOf(key.get());
  if (!spki) return std::move(spki).error();
  // The signer runs once, before any certificate exists. An empty HostSigner would throw
  // std::bad_function_call here.
  auto sig = sign(signedMessage(*spki));
  if (!sig) return zv::wrap(std::move(sig).error(), "sign certificate key");

  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3)) {
    return makeError(opensslError("create certificate"));
  }
  // A random positive 63-bit serial number.
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return makeError(opensslError("random serial"));
  }
  // The shift clears the top bit and the OR rules out zero, so a random value of 0 becomes 1. The
  // lowest bit is therefore fixed.
  serial = (serial >> 1) | 1;
  if (!ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial)) {
    return makeError(opensslError("set serial"));
  }
  time_t now = std::chrono::system_clock::to_time_t(opts.now);
  // The arguments after the time field are an offset in days, then one in seconds. The end is
  // 36500 days after `now`, so leap days are not added.
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 100 * 365, 0, &now)) {
    return makeError(opensslError("set validity"));
  }
  // Subject and issuer carry the serial number only: the name means nothing to a peer.
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string serialText = std::to_string(serial);
  // The -1 values mean a NUL-terminated string and appending at the end. The issuer is then set
  // from the same name, as a self-signed certificate needs.
  if (!X509_NAME_add_entry_by_NID(name, NID_serialNumber, MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(serialText.c_str()), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(x.get(), name) || !X509_set_pubkey(x.get(), key.get())) {
    return makeError(opensslError("set certificate names"));
  }

  Bytes value = encodeSignedKey(
      SignedKey{Bytes(hostPublicKeyProto.begin(), hostPublicKeyProto.end()), std::move(*sig)});
  OctetPtr octets(ASN1_OCTET_STRING_new());
  ObjPtr oid = extensionObject();
  if (!octets || !oid ||
      !ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size()))) {
    return makeError(opensslError("encode extension"));
  }
  // OpenSSL copies the object and octets into the extension, and X509_add_ext copies the extension
  // into the certificate, so the local pointers still own and free theirs.
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), opts.criticalExtension ? 1 : 0,
                                          octets.get()));
  if (!ext || !X509_add_ext(x.get(), ext.get(), -1)) {
    return makeError(opensslError("add extension"));
  }
  // Must come after all fields and the extension are set, since the signature covers them.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
    return makeError(opensslError("sign certificate"));
  }

  CertificateAndKey out;
  auto der = derOf(x.get());
  if (!der) return std::move(der).error();
  out.certificateDer = std::move(*der);
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  // A failed conversion leaves n at 0 and shares the error path with a failed size query.
  int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : 0;
  if (n <= 0) return makeError(opensslError("encode certificate key"));
  out.privateKeyDer.resize(static_cast<size_t>(n));
  uint8_t* p = out.privateKeyDer.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

// Cheap structural checks come first, and the extension is read only after the self-signature
// holds. The claim still needs the host key's signature checked before its public key proves
// anything.
Result<CertificateClaim> checkCertificateChain(std::span<const Bytes> chain,
                                               std::chrono::system_clock::time_point now) {
  if (chain.empty()) return makeError(Errc::kDenied, "peer sent no certificate");
  if (chain.size() != 1) {
    return makeError(Errc::kDenied, "peer sent " + std::to_string(chain.size()) +
                                        " certificates, want exactly one");
  }
  const Bytes& der = chain[0];
  // Checked before parsing, which also keeps the size well within the range of the cast to long.
  if (der.size() > kMaxCertificateSize) return makeError(Errc::kTooLarge, "certificate too large");
  const uint8_t* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return makeError(Errc::kInvalid, "certificate does not parse");
  // d2i_X509 moved `p` to the end of what it consumed, so any difference means extra bytes after
  // the certificate.
  if (p != der.data() + der.size()) {
    return makeError(Errc::kInvalid, "certificate has trailing bytes");
  }

  time_t t = std::chrono::system_clock::to_time_t(now);
  // X509_cmp_time returns 0 on error and a negative value when the field is earlier than or equal
  // to `t`. A certificate is thus valid in the exact second of notBefore, but already expired in
  // that of notAfter.
  int cmpBefore = X509_cmp_time(X509_get0_notBefore(x.get()), &t);
  int cmpAfter = X509_cmp_time(X509_get0_notAfter(x.get()), &t);
  if (cmpBefore == 0 || cmpAfter == 0)
    return makeError(Errc::kInvalid, "certificate has bad validity times");
  if (cmpBefore > 0) return makeError(Errc::kDenied, "certificate not yet valid");
  if (cmpAfter < 0) return makeError(Errc::kDenied, "certificate expired");

  // Borrowed from `x`, so it must not be freed and is usable only while `x` lives.
  EVP_PKEY* certKey = X509_get0_pubkey(x.get());
  if (!certKey) return makeError(Errc::kInvalid, "certificate key does not parse");
  if (X509_verify(x.get(), certKey) != 1) {
    return makeError(Errc::kDenied, "certificate self-signature is invalid");
  }
  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  X509_get0_uids(x.get(), &issuerUid, &subjectUid);
  if (issuerUid || subjectUid) return makeError(Errc::kDenied, "certificate carries unique ids");

  ObjPtr oid = extensionObject();
  std::optional<SignedKey> signedKey;
  for (int i = 0; i < X509_get_ext_count(x.get()); i++) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    // The libp2p extension is matched before the critical test, so it is accepted whether or not
    // it is marked critical. Other extensions matter only when critical and not supported by
    // OpenSSL.
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid.get()) == 0) {
      if (signedKey)
        return makeError(Errc::kDenied, "certificate carries the libp2p extension twice");
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
      auto k = decodeSignedKey(std::span<const uint8_t>(
          ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data))));
      if (!k) return zv::wrap(std::move(k).error(), "libp2p extension");
      signedKey = std::move(*k);
    } else if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
      return makeError(Errc::kDenied, "certificate has an unknown critical extension");
    }
  }
  if (!signedKey) return makeError(Errc::kDenied, "certificate lacks the libp2p extension");

  auto spki = spkiOf(certKey);
  if (!spki) return std::move(spki).error();
  return CertificateClaim{std::move(*signedKey), std::move(*spki)};
}

}  // namespace libp2p::tls
