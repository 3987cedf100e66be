/*
 * Tests the full path from host key to certificate to proved peer id, using keys from fixed seeds
 * and published certificates. The failure cases call makeCertificate directly to pair a public key
 * with a signature that does not belong to it, which makeIdentityCertificate cannot do.
 */
#include "libp2p/tls/identity.h"

#include <gtest/gtest.h>

#include "libp2p/tls/test_vectors.h"

namespace libp2p::tls {
namespace {

// The seed is 32 consecutive byte values starting at `first`, so 0 and 100 give two different,
// repeatable keys.
PrivateKey keyFromSeed(uint8_t first) {
  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(first + i);
  return *PrivateKey::ed25519FromSeed(seed);
}

// Also checks for each accepted certificate that the returned id belongs to the returned key.
zv::Result<PeerId> verifyOne(const Bytes& der, std::optional<PeerId> expected = std::nullopt) {
  auto r = verifyPeerCertificates(std::span<const Bytes>(&der, 1), expected);
  if (!r) return std::move(r).error();
  EXPECT_TRUE(r->id.matches(r->key));
  return r->id;
}

TEST(Identity, OwnCertificateProvesTheHostPeerId) {
  PrivateKey host = keyFromSeed(0);
  auto cert = makeIdentityCertificate(host);
  ASSERT_TRUE(cert) << cert.error().text;
  PeerId want = PeerId::fromPublicKey(host.publicKey());
  auto got = verifyOne(cert->certificateDer, want);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, want);
  // The seed is fixed, so the id is constant although the certificate key changes on each run.
  EXPECT_EQ(got->toBase58(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
}

TEST(Identity, PublishedVectorsProveTheirPeerIds) {
  struct Case {
    std::string_view cert;
    std::string_view id;
  };
  for (auto c :
       {Case{kVectorEd25519, kVectorEd25519PeerId}, Case{kVectorEcdsa, kVectorEcdsaPeerId}}) {
    auto got = verifyOne(fromHex(c.cert));
    ASSERT_TRUE(got) << c.id << ": " << got.error().text;
    EXPECT_EQ(got->toBase58(), c.id);
  }
}

TEST(Identity, RejectsASignatureThatDoesNotMatchTheKey) {
  auto got = verifyOne(fromHex(kVectorWrongSignature));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, zv::Errc::kDenied);
  // Only the prefix is compared, since the rest of the text comes from the key's verify call.
  EXPECT_EQ(got.error().text.rfind("peer host key signature over certificate key: ", 0), 0u)
      << got.error().text;
}

TEST(Identity, RejectsACertificateWhoseKeyWasSignedByAnotherHost) {
  // The extension names host A but carries host B's signature.
  PrivateKey a = keyFromSeed(0), b = keyFromSeed(100);
  auto cert = makeCertificate(a.publicKey().marshal(),
                              [&b](std::span<const uint8_t> msg) { return b.sign(msg); });
  ASSERT_TRUE(cert);
  auto got = verifyOne(cert->certificateDer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, zv::Errc::kDenied);
}

// The certificate is valid in itself; only the expected id differs, so the error must name both
// ids.
TEST(Identity, RejectsAPeerThatIsNotTheOneDialed) {
  PrivateKey host = keyFromSeed(0), other = keyFromSeed(100);
  auto cert = makeIdentityCertificate(host);
  ASSERT_TRUE(cert);
  PeerId dialed = PeerId::fromPublicKey(other.publicKey());
  auto got = verifyOne(cert->certificateDer, dialed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "peer id mismatch: expected " + dialed.toBase58() +
                                  ", got 12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
}

TEST(Identity, RejectsAnExtensionWhoseKeyDoesNotParse) {
  PrivateKey host = keyFromSeed(0);
  // makeCertificate does not parse the host key, so building succeeds and the error appears only
  // when the verifier unmarshals it.
  auto cert = makeCertificate(Bytes{0x08, 0x01, 0x12, 0x03, 1, 2, 3},
                              [&host](std::span<const uint8_t> msg) { return host.sign(msg); });
  ASSERT_TRUE(cert);
  auto got = verifyOne(cert->certificateDer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text.rfind("peer host key: ", 0), 0u) << got.error().text;
}

}  // namespace
}  // namespace libp2p::tls
