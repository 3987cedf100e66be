/*
 * Makes two certificates for one name, then parses the first back from PEM and checks its key
 * type, signature, host name, usages and validity with OpenSSL.
 */
#include "client/node/tls_costume.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace zv::node {
namespace {

TEST(SelfSignedTLS, IsAFreshSelfSignedP256ServerCertificateForTheName) {
  auto a = selfSignedTLS("localhost");
  auto b = selfSignedTLS("localhost");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b);
  EXPECT_NE(a->keyPem, b->keyPem);

  BIO* in = BIO_new_mem_buf(a->certPem.data(), static_cast<int>(a->certPem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  // The parsed certificate does not refer to the BIO, so it can be freed before the result is
  // checked.
  BIO_free(in);
  ASSERT_NE(cert, nullptr);
  // A get0 call lends the pointer: the key goes away with cert.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  char group[32] = {};
  std::size_t len = 0;
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &len);
  // OpenSSL's name for P-256.
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, pub), 1);  // signed by its own key
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_key_usage(cert) & KU_KEY_ENCIPHERMENT);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  // The span is longer than 90 days by the 60 s that the start lies in the past.
  EXPECT_EQ(days * 86400 + secs, 7'776'000 + 60);
  std::time_t now = std::time(nullptr);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert), &now), 0);
  X509_free(cert);
}

}  // namespace
}  // namespace zv::node
