/*
 * Signs a message with a key made from a fixed seed and expects the proof to yield that key's peer
 * id, then spoils one input at a time and expects a refusal that leaves the id empty.
 */
#include "client/access/auth_proof.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::access {
namespace {

std::string base64(libp2p::BytesView b, int variant = sodium_base64_VARIANT_ORIGINAL) {
  std::string out(sodium_base64_encoded_len(b.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), variant);
  // The length sodium gives counts the closing zero byte, which must not become part of the
  // string.
  out.pop_back();
  return out;
}

TEST(AuthProof, AValidProofNamesTheKeysPeerAndAnythingElseFails) {
  libp2p::Bytes seed(32, 7);
  auto key = libp2p::PrivateKey::ed25519FromSeed(seed);
  ASSERT_TRUE(key);
  const std::string message = "target|conn|1800000000";
  auto sig = key->sign(libp2p::asBytes(message));
  ASSERT_TRUE(sig);
  auto pub = key->publicKey().marshal();

  auto ok = verifyAuthProof(message, base64(pub), base64(*sig));
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.userId, libp2p::PeerId::fromPublicKey(key->publicKey()).toBase58());
  // The label is an ellipsis followed by the last ten characters of the id.
  EXPECT_EQ(ok.shortLabel, "\u2026" + ok.userId.substr(ok.userId.size() - 10));

  // Find a key whose encoding differs between the two base64 alphabets.
  std::string urlKey = base64(pub, sodium_base64_VARIANT_URLSAFE);
  // Key, encoding and signature are rebuilt together on each turn, so the signature still fits the
  // key and the alphabet alone makes the url-safe case fail.
  for (int s = 8; urlKey == base64(pub); ++s) {
    seed.assign(32, std::uint8_t(s));
    key = libp2p::PrivateKey::ed25519FromSeed(seed);
    pub = key->publicKey().marshal();
    sig = key->sign(libp2p::asBytes(message));
    urlKey = base64(pub, sodium_base64_VARIANT_URLSAFE);
  }
  struct Case {
    std::string name, message, key, sig;
  } cases[] = {
      {"url-safe key", message, urlKey, base64(*sig)},
      {"other message", message + "x", base64(pub), base64(*sig)},
      {"garbage key", message, base64(libp2p::asBytes("not a key")), base64(*sig)},
      {"not base64", message, "%%%", base64(*sig)},
      {"empty signature", message, base64(pub), ""},
  };
  for (auto& c : cases) {
    auto r = verifyAuthProof(c.message, c.key, c.sig);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.userId, "") << c.name;
  }
}

}  // namespace
}  // namespace zv::access
