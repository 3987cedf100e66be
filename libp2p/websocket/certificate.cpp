/*
 * Builds a key pair and a certificate for "localhost" signed with that same key, and returns both
 * as PEM text. The OpenSSL objects are held by owning pointers, so an early error return frees
 * whatever was made so far. The certificate is filled in field by field and signed last, then
 * written through in-memory buffers.
 */
#include "libp2p/websocket/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace libp2p::websocket {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the pointers below call the
// matching function.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

zv::Error sslError(const char* what) {
  return zv::makeError(zv::Errc::kFailed, std::string("self-signed certificate: ") + what);
}

std::string bioText(BIO* b) {
  // The BIO keeps ownership of data, so the bytes are copied out before it is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

zv::Result<TlsIdentity> makeSelfSignedLocalhost() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("key generation failed");
  X509Ptr cert(X509_new());
  if (!cert) return sslError("out of memory");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);

  // A random positive 64-bit serial.
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("no randomness");
  // Clearing the top bit keeps the number positive: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    return sslError("serial");

  // Starting an hour back tolerates a peer whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Issuer and subject are the same certificate because it signs itself.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) return sslError("extension");
  }
  // The signature covers the fields and extensions set above, so later changes would invalidate
  // it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return sslError("signing failed");

  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || !PEM_write_bio_X509(certBio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return sslError("PEM encoding failed");
  return TlsIdentity{bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace libp2p::websocket
