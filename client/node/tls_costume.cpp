/*
 * Builds a self-signed server certificate and its key with OpenSSL and returns both as PEM text.
 * selfSignedTLS fills the certificate field by field, signs it once everything is in place, then
 * writes it and the key through memory BIOs. The owning pointer types release what was made on
 * every early return, and each failure becomes an Error naming the step that failed.
 */
#include "client/node/tls_costume.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zv::node {
namespace {

// A stateless deleter with the free function as a template argument. F must return void, which is
// why BIO uses BIO_free_all: BIO_free returns int and would not fit.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

Error sslError(std::string_view what) {
  return makeError(Errc::kFailed, "self-signed certificate: " + std::string(what));
}

// The data pointer refers to memory inside the BIO, so the text is copied out before the BIO is
// freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded; -1 appends
  // it at the end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<tlsCertificate> selfSignedTLS(std::string_view hostName) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return sslError("key generation failed");
  // Version numbers count from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return sslError("allocation failed");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("random source failed");
  Bn sn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!sn || !BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(cert.get()))) {
    return sslError("serial number");
  }
  // Both times are offsets in seconds from now. Starting 60 s back tolerates a client whose clock
  // is slightly slow; 7'776'000 is 90 * 86'400.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7'776'000)) {
    return sslError("validity");
  }
  const std::string name(hostName);
  // This pointer belongs to the certificate and must not be freed. The common name is added before
  // the subject is copied as issuer; the other way round the issuer would stay empty.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return sslError("subject");
  }
  if (!addExt(cert.get(), NID_subject_alt_name, ("DNS:" + name).c_str()) ||
      !addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) {
    return sslError("extensions");
  }
  // The signature covers the fields set above, so a change after this point would make it invalid.
  // Success returns the signature's length, hence the test for <= 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslError("signing failed");

  Bio certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return sslError("encoding failed");
  }
  return tlsCertificate{bioText(certOut.get()), bioText(keyOut.get())};
}

}  // namespace zv::node
