/*
 * Makes, reads, writes and uses keys: Ed25519 through libsodium, and ECDSA on P-256, for verifying
 * only, through OpenSSL. RSA and Secp256k1 public keys are kept as bytes but cannot verify.
 * Encoded keys pass through parseKeyMessage, then fromRaw or ed25519FromSeed checks the contents.
 * A private key holds libsodium's 64-byte secret, the seed followed by the public key, and buffers
 * that held a secret are overwritten before they are freed.
 */
#include "libp2p/crypto/keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "libp2p/proto/keys.pb.h"
#include "libp2p/proto/parse.h"

namespace libp2p {
namespace {

bool sodiumReady() {
  // sodium_init returns 1 when the library was already set up, hence >= 0. The static runs it
  // once, even with several threads, and a failure is remembered as well.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

zv::Error unsupported(KeyType t) {
  return zv::makeError(zv::Errc::kUnsupported,
                       "unsupported key type: " + std::string(keyTypeName(t)));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Parses a DER SubjectPublicKeyInfo and accepts it only when it is an EC key on P-256.
zv::Result<PkeyPtr> parseEcdsaP256(BytesView der) {
  // d2i_PUBKEY moves p past what it read, so p must end at the end of the input. Without that
  // comparison a key with extra bytes behind it would pass.
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size()) {
    return zv::makeError(zv::Errc::kInvalid, "invalid ECDSA public key");
  }
  // OpenSSL calls P-256 "prime256v1". The type is tested first, since the group name matters only
  // for an EC key.
  char group[64] = {};
  std::size_t len = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    return zv::makeError(zv::Errc::kUnsupported, "unsupported ECDSA curve");
  }
  return key;
}

// Guards the cast to KeyType: a number outside 0 to 3 would give an enum value that no switch here
// has a case for.
bool knownType(int t) { return t >= 0 && t <= 3; }

// A template because public and private keys have separate message types with the same two fields.
// The returned bytes are a copy that the caller must wipe if they are secret.
template <class Message>
zv::Result<std::pair<KeyType, Bytes>> parseKeyMessage(BytesView encoded, std::string_view what) {
  Message msg;
  ZV_TRY_STATUS(proto::parseBounded(msg, encoded, kMaxEncodedKeySize, what));
  if (!knownType(msg.type())) return zv::makeError(zv::Errc::kInvalid, "unknown key type");
  // A reference to the message's own buffer, so that the wipe below hits the original. The copy
  // into `out` has to be made before it.
  std::string& d = *msg.mutable_data();
  std::pair out{static_cast<KeyType>(msg.type()), Bytes(d.begin(), d.end())};
  if (!d.empty()) sodium_memzero(d.data(), d.size());  // it may be a private key
  return out;
}

template <class Message>
Bytes marshalKey(KeyType t, BytesView data) {
  Message msg;
  msg.set_type(static_cast<pb::KeyType>(t));
  msg.set_data(data.data(), data.size());
  // Has to run before the wipe, or zeros would be encoded. The result still contains the key data
  // in the clear.
  Bytes out = proto::serialize(msg);
  std::string& d = *msg.mutable_data();
  if (!d.empty()) sodium_memzero(d.data(), d.size());  // it may be a private key
  return out;
}

}  // namespace

std::string_view keyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kSecp256k1:
      return "Secp256k1";
    case KeyType::kEcdsa:
      return "ECDSA";
  }
  return "unknown";
}

zv::Result<PublicKey> PublicKey::fromRaw(KeyType type, BytesView data) {
  // How much is checked depends on the type: the length for Ed25519, the full DER and curve for
  // ECDSA, and only that there is data for RSA and Secp256k1.
  switch (type) {
    case KeyType::kEd25519:
      if (data.size() != kEd25519PublicKeySize) {
        return zv::makeError(zv::Errc::kInvalid, "invalid Ed25519 public key size");
      }
      break;
    case KeyType::kEcdsa: {
      // The parsed key is dropped after the check. The DER bytes are what is stored, and verify
      // parses them again.
      auto k = parseEcdsaP256(data);
      if (!k) return std::move(k).error();
      break;
    }
    case KeyType::kRsa:
    case KeyType::kSecp256k1:
      if (data.empty()) return zv::makeError(zv::Errc::kInvalid, "empty public key");
      break;
    default:
      return zv::makeError(zv::Errc::kInvalid, "unknown key type");
  }
  return PublicKey(type, Bytes(data.begin(), data.end()));
}

zv::Result<PublicKey> PublicKey::unmarshal(BytesView encoded) {
  auto parsed = parseKeyMessage<pb::PublicKey>(encoded, "public key");
  if (!parsed) return std::move(parsed).error();
  return fromRaw(parsed->first, parsed->second);
}

Bytes PublicKey::marshal() const { return marshalKey<pb::PublicKey>(type_, data_); }

zv::Status PublicKey::verify(BytesView message, BytesView signature) const {
  // kDenied means that the signature does not fit. A library that cannot run gives kFailed and a
  // key type without a verifier kUnsupported, so callers can tell a bad signature from a check
  // that did not take place.
  const auto invalid = [] { return zv::makeError(zv::Errc::kDenied, "invalid signature"); };
  switch (type_) {
    case KeyType::kEd25519:
      if (!sodiumReady()) return zv::makeError(zv::Errc::kFailed, "libsodium unavailable");
      // libsodium gets bare pointers for signature and key and reads 64 and 32 bytes. The lengths
      // must be right before the call, also for a PublicKey that did not come through fromRaw.
      if (data_.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
        return invalid();
      }
      if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                      data_.data()) != 0) {
        return invalid();
      }
      return {};
    case KeyType::kEcdsa: {
      auto key = parseEcdsaP256(data_);
      if (!key) return std::move(key).error();
      std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
      if (!ctx) return zv::makeError(zv::Errc::kFailed, "out of memory");
      if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1) {
        return zv::makeError(zv::Errc::kFailed, "ECDSA verify init failed");
      }
      // OpenSSL returns 0 for a mismatch and may return a negative value for a signature it cannot
      // read. Comparing with 1 refuses both.
      if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                           message.size()) != 1) {
        return invalid();
      }
      return {};
    }
    default:
      return unsupported(type_);
  }
}

PrivateKey::~PrivateKey() {
  // sodium_memzero is not optimised away as a plain memset before a free could be. A default key
  // has nothing to wipe.
  if (!secret_.empty()) sodium_memzero(secret_.data(), secret_.size());
}

zv::Result<PrivateKey> PrivateKey::generateEd25519() {
  if (!sodiumReady()) return zv::makeError(zv::Errc::kFailed, "libsodium unavailable");
  Bytes pk(crypto_sign_PUBLICKEYBYTES);
  PrivateKey k;
  // Sized before the call because libsodium writes through the pointer and does not know how large
  // the buffer is.
  k.secret_.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), k.secret_.data());
  k.public_ = PublicKey(KeyType::kEd25519, std::move(pk));
  return k;
}

zv::Result<PrivateKey> PrivateKey::ed25519FromSeed(BytesView seed) {
  if (!sodiumReady()) return zv::makeError(zv::Errc::kFailed, "libsodium unavailable");
  if (seed.size() != kEd25519SeedSize) {
    return zv::makeError(zv::Errc::kInvalid, "invalid Ed25519 seed size");
  }
  Bytes pk(crypto_sign_PUBLICKEYBYTES);
  PrivateKey k;
  k.secret_.resize(crypto_sign_SECRETKEYBYTES);
  // The same seed gives the same pair each time. The secret it writes is the seed followed by the
  // public key, which is the form marshal and sign use.
  crypto_sign_seed_keypair(pk.data(), k.secret_.data(), seed.data());
  k.public_ = PublicKey(KeyType::kEd25519, std::move(pk));
  return k;
}

zv::Result<PrivateKey> PrivateKey::unmarshal(BytesView encoded) {
  auto parsed = parseKeyMessage<pb::PrivateKey>(encoded, "private key");
  if (!parsed) return std::move(parsed).error();
  Bytes& data = parsed->second;
  // Wipes the parsed copy on every way out, the error returns below included. It is declared after
  // `parsed`, so it is destroyed first and its reference is still valid.
  struct Wipe {
    Bytes& b;
    ~Wipe() {
      if (!b.empty()) sodium_memzero(b.data(), b.size());
    }
  } wipe{data};
  // Comes before the length check because the three lengths below apply to Ed25519 only.
  if (parsed->first != KeyType::kEd25519) return unsupported(parsed->first);
  // 32: the seed alone; 64: seed || public key; 96: an old form with the public key twice.
  if (data.size() != 32 && data.size() != 64 && data.size() != 96) {
    return zv::makeError(zv::Errc::kInvalid, "invalid Ed25519 private key size");
  }
  // Only the seed is used to build the key. Public keys stored behind it are compared with the
  // derived one and otherwise ignored.
  auto key = ed25519FromSeed(BytesView(data).first(kEd25519SeedSize));
  if (!key) return key;
  const BytesView pub = key->public_.raw();
  // Walks over the stored public keys in steps of 32: none for 32 bytes, offset 32 for 64 bytes,
  // offsets 32 and 64 for 96. The length check above ensures that 32 bytes are left at each
  // offset.
  for (std::size_t off = 32; off < data.size(); off += 32) {
    if (!std::equal(pub.begin(), pub.end(), data.begin() + static_cast<std::ptrdiff_t>(off))) {
      return zv::makeError(zv::Errc::kInvalid, "Ed25519 private key does not match its public key");
    }
  }
  return key;
}

// The result contains the secret unencrypted, and wiping it is up to the caller.
Bytes PrivateKey::marshal() const { return marshalKey<pb::PrivateKey>(type(), secret_); }

zv::Result<Bytes> PrivateKey::sign(BytesView message) const {
  // An empty secret marks a key that was never generated or loaded. libsodium would read 64 bytes
  // from it, so this check must come before the call.
  if (secret_.empty()) return zv::makeError(zv::Errc::kInvalid, "empty private key");
  if (type() != KeyType::kEd25519) return unsupported(type());
  Bytes sig(crypto_sign_BYTES);
  // The length output is null because an Ed25519 signature has a fixed size, the one `sig` was
  // created with.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace libp2p
