/*
 * Checks keys, signatures and peer ids against fixed vectors, through round trips, and with input
 * that must be refused. Ed25519 tests mostly start from one fixed seed, so encodings and ids can
 * be compared byte for byte. ECDSA keys and signatures are made with OpenSSL directly, because
 * PrivateKey signs with Ed25519 only. Tests share helpers but no state.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/proto/keys.pb.h"
#include "libp2p/proto/parse.h"

namespace libp2p {
namespace {

// Reads two digits per byte, so "0801" gives the bytes 8 and 1. An odd last digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes seed0to31() {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Skips PrivateKey::marshal, so a test can pair any key type with data of any length.
Bytes encodedPrivate(KeyType t, BytesView data) {
  pb::PrivateKey m;
  m.set_type(static_cast<pb::KeyType>(t));
  m.set_data(data.data(), data.size());
  return proto::serialize(m);
}

TEST(Ed25519, SeedZeroToThirtyOneHasTheKnownPeerId) {
  auto key = PrivateKey::ed25519FromSeed(seed0to31());
  ASSERT_TRUE(key);
  const PeerId id = PeerId::fromPublicKey(key->publicKey());
  // Pins the whole chain at once: deriving the public key from the seed, its protobuf encoding,
  // the multihash around it and the base58 text. A change in any of them changes this id.
  EXPECT_EQ(id.toBase58(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  // An Ed25519 public key is small enough to be inlined in its peer id.
  auto inlined = id.inlinedPublicKey();
  ASSERT_TRUE(inlined);
  EXPECT_EQ(*inlined, key->publicKey());
}

TEST(Ed25519, SignsTheRfc8032VectorAndVerifiesOnlyTheRightMessage) {
  auto key = PrivateKey::ed25519FromSeed(
      hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->publicKey().raw(),
            hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // The message of this vector is empty. Ed25519 signatures are deterministic, so the result can
  // be compared with the published bytes and not merely verified.
  auto sig = key->sign({});
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(key->publicKey().verify({}, *sig));
  auto wrong = key->publicKey().verify(asBytes("x"), *sig);
  ASSERT_FALSE(wrong);
  // The signature is well formed but belongs to another message, so the answer is kDenied and not
  // a complaint about the input.
  EXPECT_EQ(wrong.error().kind, zv::Errc::kDenied);
  // 63 bytes is one short; verify must refuse it by length, since libsodium is given only a
  // pointer and reads 64.
  EXPECT_FALSE(key->publicKey().verify({}, BytesView(*sig).first(63)));
}

TEST(Ed25519, PrivateKeyEncodingWritesSixtyFourBytesAndReadsSeedsToo) {
  auto key = PrivateKey::ed25519FromSeed(seed0to31());
  ASSERT_TRUE(key);
  const Bytes encoded = key->marshal();
  pb::PrivateKey m;
  ASSERT_TRUE(proto::parseBounded(m, encoded, 1000, "key"));
  EXPECT_EQ(m.type(), pb::Ed25519);
  ASSERT_EQ(m.data().size(), 64u);
  // The first half is the seed. The second half is the public key, which is why the data is 64
  // bytes long and not 32.
  EXPECT_EQ(Bytes(m.data().begin(), m.data().begin() + 32), seed0to31());

  // The same key is read from its 64-byte form and from the bare seed. Both encode back to the
  // 64-byte form, so a seed-only key does not keep its short encoding.
  for (const Bytes& e : {encoded, encodedPrivate(KeyType::kEd25519, seed0to31())}) {
    auto back = PrivateKey::unmarshal(e);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->publicKey(), key->publicKey());
    EXPECT_EQ(back->marshal(), encoded);
  }
}

TEST(Ed25519, RejectsPrivateKeysThatAreMalformedMismatchedOrOfOtherTypes) {
  auto key = PrivateKey::ed25519FromSeed(seed0to31());
  ASSERT_TRUE(key);
  // Seed and public half have the right lengths together, 64 bytes, so only comparing the stored
  // half with the derived key can expose this one.
  Bytes mismatched = seed0to31();
  append(mismatched, Bytes(32, 7));
  const Bytes cases[] = {
      {},
      hex("0801"),                                      // no Data
      encodedPrivate(KeyType::kEd25519, Bytes(31, 1)),  // short seed
      encodedPrivate(KeyType::kEd25519, mismatched),    // public half is someone else's
      encodedPrivate(KeyType::kRsa, Bytes(64, 1)),      // unsupported
      hex("08091201aa"),                                // unknown key type 9
  };
  for (const auto& c : cases) EXPECT_FALSE(PrivateKey::unmarshal(c));
  // A default key has no secret; sign must return an error before libsodium reads from an empty
  // buffer.
  EXPECT_FALSE(PrivateKey().sign(asBytes("x")));
}

TEST(Ed25519, GeneratedKeysDifferAndSignVerifiably) {
  auto a = PrivateKey::generateEd25519();
  auto b = PrivateKey::generateEd25519();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey(), b->publicKey());
  auto sig = a->sign(asBytes("message"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(a->publicKey().verify(asBytes("message"), *sig));
  // The same message and signature fail under the other key, so verification depends on the key
  // and not just on the form of the signature.
  EXPECT_FALSE(b->publicKey().verify(asBytes("message"), *sig));
}

TEST(PublicKeyEncoding, RoundTripsAndRejectsBadInput) {
  auto key = PrivateKey::ed25519FromSeed(seed0to31());
  ASSERT_TRUE(key);
  const Bytes enc = key->publicKey().marshal();
  EXPECT_EQ(enc.size(), 36u);
  // Four bytes of protobuf framing precede the 32 key bytes, 36 in all: 08 01 is the type, 12 the
  // tag of the data and 20 its length, 32 in hex.
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 4), hex("08011220"));
  auto back = PublicKey::unmarshal(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key->publicKey());

  Bytes huge = hex("0800");
  huge.push_back(0x12);
  append(huge, hex("c0c401"));  // Data of 25,152 bytes claimed
  // The claimed bytes are really there, so the message is not cut short. RSA data is checked only
  // for being non-empty, which leaves the size bound on encoded keys as the check that refuses it.
  huge.resize(huge.size() + 25152);
  const Bytes bad[] = {hex("08011203aabbcc"), hex("ffff"), hex("0801"), huge};
  for (const auto& b : bad) EXPECT_FALSE(PublicKey::unmarshal(b));
}

// Owns the OpenSSL key and frees it at the end of the test. Do not copy one: both copies would
// free the same pointer. pkey is null when generation fails, so tests check it before use.
struct EcKey {
  EVP_PKEY* pkey = nullptr;
  explicit EcKey(const char* curve) { pkey = EVP_EC_gen(curve); }
  ~EcKey() { EVP_PKEY_free(pkey); }
  Bytes spki() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and it has to be released with
    // OPENSSL_free once copied.
    const int n = i2d_PUBKEY(pkey, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }
  Bytes sign(BytesView msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    // The first call, without a buffer, only asks for the largest possible size. A DER signature
    // varies in length, so the second call sets the real length and the buffer is trimmed to it.
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

TEST(Ecdsa, VerifiesP256SignaturesOverSha256) {
  EcKey ec("P-256");
  ASSERT_NE(ec.pkey, nullptr);
  auto pub = PublicKey::fromRaw(KeyType::kEcdsa, ec.spki());
  ASSERT_TRUE(pub);
  const Bytes sig = ec.sign(asBytes("hello"));
  EXPECT_TRUE(pub->verify(asBytes("hello"), sig));
  EXPECT_FALSE(pub->verify(asBytes("hellO"), sig));
  // Has the length of the real signature but not its contents, so it cannot be refused for its
  // size alone.
  EXPECT_FALSE(pub->verify(asBytes("hello"), Bytes(sig.size(), 0x30)));
  // The key read back from its encoding must still verify, which shows that the DER bytes came
  // through intact.
  auto round = PublicKey::unmarshal(pub->marshal());
  ASSERT_TRUE(round);
  EXPECT_TRUE(round->verify(asBytes("hello"), sig));
  // ECDSA public keys are too large to inline: their peer ids are SHA-256 ("Qm...").
  EXPECT_TRUE(PeerId::fromPublicKey(*pub).toBase58().starts_with("Qm"));
}

TEST(Ecdsa, RejectsOtherCurvesAndGarbage) {
  EcKey p384("P-384");
  ASSERT_NE(p384.pkey, nullptr);
  // This is a well-formed EC key, so it parses and is turned down by the curve check alone.
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::kEcdsa, p384.spki()));
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::kEcdsa, Bytes(91, 0x30)));
  EcKey p256("P-256");
  Bytes trailing = p256.spki();
  // OpenSSL stops reading at the end of the key and would accept the extra byte; fromRaw has to
  // notice that input is left over.
  trailing.push_back(0);
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::kEcdsa, trailing));
}

TEST(OtherKeyTypes, AreKeptButCannotVerify) {
  // These bytes are no real RSA key. It is accepted because RSA data is stored without being
  // parsed, and the trouble shows only when verify is called.
  auto rsa = PublicKey::fromRaw(KeyType::kRsa, Bytes(270, 0x42));
  ASSERT_TRUE(rsa);
  auto v = rsa->verify(asBytes("m"), Bytes(256, 1));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, zv::Errc::kUnsupported);
  EXPECT_EQ(v.error().text, "unsupported key type: RSA");
  const PeerId id = PeerId::fromPublicKey(*rsa);
  // The id holds a hash of the key: it can confirm a key it is shown but cannot give the key back.
  EXPECT_TRUE(id.matches(*rsa));
  EXPECT_FALSE(id.inlinedPublicKey());
}

TEST(PeerIdText, ParsesBase58AndCidFormsOfTheSameId) {
  auto id = PeerId::parse("12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  ASSERT_TRUE(id);
  const std::string cidText = id->toCid();
  EXPECT_TRUE(cidText.starts_with("bafzaa"));
  for (const std::string& t : {cidText, id->toBase58()}) {
    auto again = PeerId::parse(t);
    ASSERT_TRUE(again) << t;
    EXPECT_EQ(*again, *id);
  }
  // Uppercase base32 is a multibase form with its own prefix, 'B', and must lead to the same id.
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  std::string upper = cidText;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper[0] = 'B';
  auto fromUpper = PeerId::parse(upper);
  ASSERT_TRUE(fromUpper);
  EXPECT_EQ(*fromUpper, *id);

  // Covers the hashed form of id, where the one above carries the key itself.
  auto sha = PeerId::fromBytes(multihash::encode(multihash::sha256(asBytes("k"))));
  ASSERT_TRUE(sha);
  auto shaBack = PeerId::parse(sha->toBase58());
  ASSERT_TRUE(shaBack);
  EXPECT_EQ(*shaBack, *sha);
}

TEST(PeerIdText, RejectsMalformedIds) {
  // Several entries are nearly right: one character missing, one character outside the alphabet,
  // or a valid CID of another content type.
  const std::string_view bad[] = {
      "",
      "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeS",          // one character short
      "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeS0",         // '0' is not base58
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",                // short sha2-256 digest
      "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // a dag-pb cid
      "xyz",
  };
  for (auto t : bad) {
    auto r = PeerId::parse(t);
    ASSERT_FALSE(r) << t;
    // Whatever check fails, the text starts the same way, so callers and logs can rely on the
    // prefix.
    EXPECT_TRUE(r.error().text.starts_with("invalid peer id: ")) << r.error().text;
  }
  // An identity multihash that does not hold a public key.
  EXPECT_FALSE(PeerId::fromBytes(hex("0003aabbcc")));
}

}  // namespace
}  // namespace libp2p
