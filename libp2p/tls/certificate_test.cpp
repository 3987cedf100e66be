/*
 * Tests certificate making, chain checking and the SignedKey encoding against OpenSSL directly.
 * TestHostKey plays the host on both ends, signing through the callback and verifying the returned
 * claim. certificateWith builds certificates that makeCertificate would not, with chosen or
 * repeated extensions, and checkOne passes a single one to the checker. Rejection cases are tables
 * of input and exact error text, so rewording an error or reordering the checks can fail them.
 */
#include "libp2p/tls/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "libp2p/tls/test_vectors.h"

namespace libp2p::tls {
namespace {

using namespace std::chrono_literals;

// An Ed25519 host key made with OpenSSL, so that this layer is tested without the key types.
struct TestHostKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
  Bytes proto() const {
    // Four header bytes precede the 32 raw key bytes, so the buffer is 36 long and the key is
    // written at offset 4.
    Bytes out{0x08, 0x01, 0x12, 0x20};
    out.resize(36);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key.get(), out.data() + 4, &n);
    return out;
  }
  // The callback captures `this`, so the TestHostKey must outlive the signer and must not be moved
  // while it is in use.
  HostSigner signer() const {
    return [this](std::span<const uint8_t> msg) -> zv::Result<Bytes> {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
      Bytes sig(64);
      size_t n = sig.size();
      // Ed25519 does its own hashing, so the digest argument must be null and the message is
      // signed in one call. The signature is 64 bytes long.
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
      EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size());
      return sig;
    };
  }
  bool verifies(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    // Only 1 means a good signature; OpenSSL reports a mismatch and other errors with different
    // values.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  }
};

struct Ext {
  std::string oid;
  bool critical;
  Bytes value;
};

// A self-signed P-256 certificate with exactly the given extensions.
Bytes certificateWith(const std::vector<Ext>& exts) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  for (const auto& e : exts) {
    ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, e.value.data(), static_cast<int>(e.value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical, os);
    // The certificate takes its own copy, so the extension, octets and object are freed in each
    // round.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(obj);
  }
  // Signed after the extensions are added; otherwise the checker would stop at the self-signature
  // instead of reaching the extension under test.
  X509_sign(x, key, EVP_sha256());
  Bytes der(static_cast<size_t>(i2d_X509(x, nullptr)));
  uint8_t* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

// Wraps `der` as a span of one without copying it.
zv::Result<CertificateClaim> checkOne(const Bytes& der, std::chrono::system_clock::time_point now =
                                                            std::chrono::system_clock::now()) {
  return checkCertificateChain(std::span<const Bytes>(&der, 1), now);
}

// Runs with the extension both plain and critical, and confirms that the host's signature covers
// the message rebuilt from the returned certificate key.
TEST(Certificate, CarriesTheHostKeyAndItsSignatureOverTheCertificateKey) {
  TestHostKey host;
  for (bool critical : {false, true}) {
    auto made = makeCertificate(host.proto(), host.signer(), {.criticalExtension = critical});
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_FALSE(made->privateKeyDer.empty());
    auto claim = checkOne(made->certificateDer);
    ASSERT_TRUE(claim) << claim.error().text;
    EXPECT_EQ(claim->signedKey.publicKey, host.proto());
    EXPECT_TRUE(
        host.verifies(signedMessage(claim->subjectPublicKeyInfo), claim->signedKey.signature));
  }
}

TEST(Certificate, EachCertificateHasAFreshKey) {
  TestHostKey host;
  auto a = makeCertificate(host.proto(), host.signer());
  auto b = makeCertificate(host.proto(), host.signer());
  ASSERT_TRUE(a && b);
  EXPECT_NE(checkOne(a->certificateDer)->subjectPublicKeyInfo,
            checkOne(b->certificateDer)->subjectPublicKeyInfo);
}

// The signer's own text must survive behind the prefix added by makeCertificate.
TEST(Certificate, ASignerFailureFailsTheCertificate) {
  TestHostKey host;
  auto made = makeCertificate(host.proto(), [](std::span<const uint8_t>) -> zv::Result<Bytes> {
    return zv::makeError("no key");
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "sign certificate key: no key");
}

// The vector with the wrong host signature passes too, because this layer leaves that signature
// unchecked; identity_test.cpp expects the full check to refuse it.
TEST(Certificate, ThePublishedVectorsPassTheX509Checks) {
  for (auto hex : {kVectorEd25519, kVectorEcdsa, kVectorSecp256k1, kVectorWrongSignature}) {
    auto claim = checkOne(fromHex(hex));
    ASSERT_TRUE(claim) << claim.error().text;
    EXPECT_FALSE(claim->signedKey.publicKey.empty());
  }
}

TEST(Certificate, RejectsChainsThatBreakTheRules) {
  TestHostKey host;
  auto good = makeCertificate(host.proto(), host.signer());
  ASSERT_TRUE(good);
  const Bytes& der = good->certificateDer;
  auto now = std::chrono::system_clock::now();

  Bytes tamperedSignature = der;
  // Flips one bit inside the signature value near the end. The DER structure stays intact, so the
  // certificate still parses and fails only at the self-signature.
  tamperedSignature[tamperedSignature.size() - 3] ^= 0x01;
  Bytes trailing = der;
  trailing.push_back(0);
  // Without its last byte, the certificate is shorter than its outer length says, so parsing
  // itself fails.
  Bytes truncated(der.begin(), der.end() - 1);

  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    std::chrono::system_clock::time_point now;
    std::string want;
  };
  // The times follow from makeCertificate's window: two hours early is before the one-hour
  // allowance, and 101 * 365 days is past the 100 * 365 granted. In the garbage case the inner
  // element claims two bytes where one remains. Keys and signatures of {1} and {2} suffice, as
  // their contents are not examined here. The last case starts with tag 0x04 where the sequence
  // tag 0x30 is required.
  std::vector<Case> cases = {
      {"empty", {}, now, "peer sent no certificate"},
      {"two", {der, der}, now, "peer sent 2 certificates, want exactly one"},
      {"garbage", {Bytes{0x30, 0x03, 0x01, 0x02, 0x03}}, now, "certificate does not parse"},
      {"truncated", {truncated}, now, "certificate does not parse"},
      {"trailing", {trailing}, now, "certificate has trailing bytes"},
      {"tampered", {tamperedSignature}, now, "certificate self-signature is invalid"},
      {"early", {der}, now - 2h, "certificate not yet valid"},
      {"expired", {der}, now + 101 * 365 * 24h, "certificate expired"},
      {"no extension", {certificateWith({})}, now, "certificate lacks the libp2p extension"},
      {"unknown critical",
       {certificateWith({{"1.2.3.4.5", true, {0x05, 0x00}},
                         {std::string(kExtensionOid), false, encodeSignedKey({{1}, {2}})}})},
       now,
       "certificate has an unknown critical extension"},
      {"extension twice",
       {certificateWith({{std::string(kExtensionOid), false, encodeSignedKey({{1}, {2}})},
                         {std::string(kExtensionOid), false, encodeSignedKey({{1}, {2}})}})},
       now,
       "certificate carries the libp2p extension twice"},
      {"bad extension value",
       {certificateWith({{std::string(kExtensionOid), false, {0x04, 0x00}}})},
       now,
       "libp2p extension: signed key: unexpected element tag"},
  };
  for (const auto& c : cases) {
    auto r = checkCertificateChain(c.chain, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.want) << c.name;
  }

  // An unknown extension that is not critical is ignored.
  EXPECT_TRUE(checkOne(
      certificateWith({{"1.2.3.4.5", false, {0x05, 0x00}},
                       {std::string(kExtensionOid), false, encodeSignedKey({{1}, {2}})}})));
}

TEST(SignedKeyDer, RoundTripsAndUsesLongLengthsWhenNeeded) {
  // The key element takes 4 + 300 bytes, as its own length needs the long form, and the signature
  // element 2 + 64. The body is thus 370 bytes (0x172), which needs two length bytes and so a
  // first length byte of 0x82.
  SignedKey k{Bytes(300, 0xab), Bytes(64, 0xcd)};
  Bytes der = encodeSignedKey(k);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der[1], 0x82);  // 2 length bytes for a body of 372 bytes
  auto back = decodeSignedKey(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->publicKey, k.publicKey);
  EXPECT_EQ(back->signature, k.signature);
}

TEST(SignedKeyDer, RejectsMalformedEncodings) {
  struct Case {
    Bytes der;
    std::string want;
  };
  // With outer length 5 only four bytes follow, so the sequence itself is truncated. The two
  // trailing-byte cases differ in the outer length: with 6 the extra zero lies after the sequence,
  // with 7 it lies inside, after the signature. Length 3 ends the body after the key, leaving
  // nothing for the signature. 0x81 0x06 uses the long form for a short length, 0x80 is the
  // indefinite form, and 0x85 asks for five length bytes where four is the limit.
  std::vector<Case> cases = {
      {{}, "signed key: truncated element"},
      {{0x30, 0x05, 0x04, 0x01, 0x01, 0x04}, "signed key: truncated element"},
      {{0x30, 0x06, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02, 0x00}, "signed key: trailing bytes"},
      {{0x30, 0x07, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02, 0x00}, "signed key: trailing bytes"},
      {{0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02},
       "signed key: public key: unexpected element tag"},
      {{0x30, 0x03, 0x04, 0x01, 0x01}, "signed key: signature: truncated element"},
      {{0x30, 0x81, 0x06, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02},
       "signed key: non-minimal element length"},
      {{0x30, 0x80, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02, 0x00, 0x00},
       "signed key: bad element length"},
      {{0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, "signed key: bad element length"},
  };
  for (const auto& c : cases) {
    auto r = decodeSignedKey(c.der);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text, c.want);
  }
}

}  // namespace
}  // namespace libp2p::tls
