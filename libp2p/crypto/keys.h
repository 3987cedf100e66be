// Identity keys in the libp2p form. A PublicKey verifies signatures; a PrivateKey signs.
// Both convert to and from the libp2p protobuf encoding (KeyType + Data), which is also the
// format of identity key files.
//
//   Ed25519    sign + verify. Private Data is 64 bytes seed||public key (32-byte seeds are
//              accepted on input); public Data is the 32-byte key.
//   ECDSA      verify only: public Data is a DER SubjectPublicKeyInfo (P-256), signatures
//              are DER over the SHA-256 of the message.
//   RSA, secp256k1: unmarshal keeps the bytes, verify/sign answer kUnsupported
//              "unsupported key type".
//
// Keys are immutable values; any thread may use a key concurrently. Private key bytes are
// wiped when the object is destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

enum class KeyType : int {
  kRsa = 0,
  kEd25519 = 1,
  kSecp256k1 = 2,
  kEcdsa = 3,
};

std::string_view keyTypeName(KeyType t);  // "Ed25519", "ECDSA", ...

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
// Upper bound for an encoded key read from a peer or a file (RSA keys are the largest).
inline constexpr std::size_t kMaxEncodedKeySize = 8192;

class PublicKey {
 public:
  PublicKey() = default;  // empty: type kEd25519 with no data; verify fails

  // From the protobuf encoding. Errors: kTooLarge, kProtocol (malformed), kInvalid (an
  // Ed25519 key that is not 32 bytes, an ECDSA key that is not a P-256 SPKI).
  static zv::Result<PublicKey> unmarshal(BytesView encoded);
  // From a key type and its Data bytes, checked as unmarshal checks them.
  static zv::Result<PublicKey> fromRaw(KeyType type, BytesView data);

  // The protobuf encoding (the bytes peer ids are made from).
  Bytes marshal() const;

  KeyType type() const { return type_; }
  const Bytes& raw() const { return data_; }  // the Data field
  bool empty() const { return data_.empty(); }

  // Ok when `signature` is a valid signature of `message` by this key. Errors: kDenied
  // "invalid signature", kUnsupported "unsupported key type: RSA".
  zv::Status verify(BytesView message, BytesView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  friend class PrivateKey;
  PublicKey(KeyType t, Bytes d) : type_(t), data_(std::move(d)) {}
  KeyType type_ = KeyType::kEd25519;
  Bytes data_;
};

class PrivateKey {
 public:
  PrivateKey() = default;  // empty: sign fails
  PrivateKey(const PrivateKey&) = default;
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  ~PrivateKey();

  // A new Ed25519 key from the system's secure random source.
  static zv::Result<PrivateKey> generateEd25519();
  // The Ed25519 key for a 32-byte seed (deterministic; for tests and key import).
  static zv::Result<PrivateKey> ed25519FromSeed(BytesView seed);
  // From the protobuf encoding. Ed25519 Data may be 64 bytes (seed||public key; the public
  // half must match the seed) or a 32-byte seed. Other key types: kUnsupported.
  static zv::Result<PrivateKey> unmarshal(BytesView encoded);

  // The protobuf encoding; Ed25519 Data is always written as 64 bytes.
  Bytes marshal() const;

  KeyType type() const { return public_.type(); }
  bool empty() const { return secret_.empty(); }
  const PublicKey& publicKey() const { return public_; }

  // Signs `message`. Errors: kInvalid for an empty key.
  zv::Result<Bytes> sign(BytesView message) const;

 private:
  PublicKey public_;
  Bytes secret_;  // Ed25519: 64 bytes seed||public key (libsodium's secret key layout)
};

}  // namespace libp2p
