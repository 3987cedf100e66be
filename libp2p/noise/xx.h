// The bare Noise_XX_25519_ChaChaPoly_SHA256 handshake pattern (Noise spec rev. 34):
//   -> e
//   <- e, ee, s, es
//   -> s, se
// with opaque payloads. The libp2p layer (handshake.h) puts its identity payload inside;
// this layer is exposed on its own so it can be checked against the Noise construction.
// Used by one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"
#include "libp2p/noise/cipher.h"

namespace libp2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kDhSize = 32;
using DhKey = std::array<std::uint8_t, kDhSize>;

enum class Role { kInitiator, kResponder };

struct KeyPair {
  DhKey priv{};
  DhKey pub{};
  // A new X25519 key pair from the secure random source.
  static KeyPair generate();
  static KeyPair fromPrivate(const DhKey& priv);
};

struct XXOptions {
  Bytes prologue;                       // libp2p uses an empty prologue
  std::optional<KeyPair> staticKey;     // generated when absent
  std::optional<KeyPair> ephemeralKey;  // generated when absent (set only in tests)
};

class XXHandshake {
 public:
  XXHandshake(Role role, XXOptions opts);
  XXHandshake(XXHandshake&&) noexcept;
  XXHandshake& operator=(XXHandshake&&) noexcept;
  ~XXHandshake();

  Role role() const;
  // True when the next step is writeMessage(); false when it is readMessage() or when done.
  bool wantsWrite() const;
  bool complete() const;  // all three messages handled
  const DhKey& localStatic() const;
  // The remote static key, once its message was read.
  std::optional<DhKey> remoteStatic() const;
  // The handshake hash (channel binding), final after complete().
  const std::array<std::uint8_t, 32>& handshakeHash() const;

  // The next message (no length prefix) carrying `payload`. Errors: kInvalid when it is
  // not our turn, kTooLarge when the message would exceed kMaxFrameSize.
  zv::Result<Bytes> writeMessage(BytesView payload);
  // Reads the peer's message (no length prefix) and returns its payload. Errors: kInvalid
  // when it is not our turn; kProtocol for a short message or a failed decryption.
  // After any error the handshake is dead: every later call fails.
  zv::Result<Bytes> readMessage(BytesView message);

  // After complete(): the two transport keys, (initiator->responder, responder->initiator).
  zv::Result<std::pair<Key, Key>> split() const;

 private:
  zv::Result<Bytes> writeImpl(BytesView payload);
  zv::Result<Bytes> readImpl(BytesView message);

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace libp2p::noise
