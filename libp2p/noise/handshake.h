// The libp2p Noise secure channel ("/noise"): Noise XX with the libp2p handshake payload.
// Each side sends NoiseHandshakePayload{identity_key, identity_sig, extensions} inside its
// static-key message, where identity_sig is the identity key's signature over
// "noise-libp2p-static-key:" + its X25519 static public key. Each side verifies the other's
// payload and derives the remote PeerId; an initiator that expects a peer id fails when
// the responder is someone else.
//
// Byte-level use (messages are framed with noise::appendFrame / noise::nextFrame):
//   auto hs = Handshake::create(Role::kInitiator, {.identity = key, .expectedPeer = id});
//   while (!hs->complete())
//     if (hs->wantsWrite()) send(frame(*hs->writeMessage()));
//     else ZV_TRY_STATUS(hs->readMessage(nextFrameBody()));
//   auto session = hs->finish();   // ciphers + remote identity
// Used by one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/bytes.h"
#include "libp2p/noise/cipher.h"
#include "libp2p/noise/xx.h"

namespace libp2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
// Bound on a decrypted handshake payload (it holds a public key, a signature, extensions).
inline constexpr std::size_t kMaxPayloadSize = kMaxPlaintextSize;

struct Extensions {
  std::vector<Bytes> webtransportCerthashes;
  std::vector<std::string> streamMuxers;
};

struct HandshakeOptions {
  PrivateKey identity;                 // must not be empty
  std::optional<PeerId> expectedPeer;  // initiator: fail unless the responder is this peer
  Extensions extensions;               // sent in our payload
  std::optional<KeyPair> staticKey;    // the X25519 static key; generated when absent
};

// The outcome of a completed handshake.
struct Session {
  Encryptor encryptor;  // what we send
  Decryptor decryptor;  // what we receive
  PeerId remotePeer;
  PublicKey remoteKey;
  Extensions remoteExtensions;
};

class Handshake {
 public:
  // Errors: kInvalid for an empty identity key or a key that cannot sign.
  static zv::Result<Handshake> create(Role role, HandshakeOptions opts);

  Handshake(Handshake&&) noexcept;
  Handshake& operator=(Handshake&&) noexcept;
  ~Handshake();

  Role role() const;
  bool wantsWrite() const;
  bool complete() const;

  // Our next handshake message (no length prefix).
  zv::Result<Bytes> writeMessage();
  // The peer's next handshake message (no length prefix). Errors: kProtocol (bad message,
  // failed decryption, malformed payload), kDenied "invalid handshake signature",
  // kDenied "peer id mismatch: expected X, got Y".
  zv::Status readMessage(BytesView message);

  // The remote identity once its payload was read (initiator: after message 2,
  // responder: after message 3).
  const std::optional<PeerId>& remotePeer() const;

  // After complete(): the transport session. Errors: kInvalid before completion.
  zv::Result<Session> finish();

 private:
  struct State;
  explicit Handshake(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace libp2p::noise
