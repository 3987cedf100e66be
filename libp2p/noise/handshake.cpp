/*
 * Runs an XXHandshake and ties a peer identity to it: after the first message, each one carries a
 * payload in which an identity key signs the sender's static key. writeMessage and readMessage
 * share one message index and one failure flag, and the first error in either ends the handshake
 * for good. acceptPayload records the remote identity once its checks pass. finish gives out the
 * two ciphers only when the exchange is complete and that identity is known.
 */
#include "libp2p/noise/handshake.h"

#include <cstring>

#include "libp2p/proto/noise.pb.h"
#include "libp2p/proto/parse.h"

namespace libp2p::noise {
namespace {

// Signer and verifier must build identical bytes: the 24-character prefix, then the raw key, with
// no length or separator between them.
Bytes signedData(const DhKey& staticKey) {
  Bytes data(kSignaturePrefix.size() + staticKey.size());
  std::memcpy(data.data(), kSignaturePrefix.data(), kSignaturePrefix.size());
  std::memcpy(data.data() + kSignaturePrefix.size(), staticKey.data(), staticKey.size());
  return data;
}

}  // namespace

struct Handshake::State {
  XXHandshake xx;
  PrivateKey identity;
  std::optional<PeerId> expected;
  Extensions ours;
  int index = 0;  // handshake messages handled so far
  bool failed = false;
  std::optional<PeerId> remotePeer;
  PublicKey remoteKey;
  Extensions remoteExtensions;

  // The prologue is left empty. Noise mixes it into the handshake hash, so a peer using another
  // prologue could not decrypt our messages.
  State(Role role, HandshakeOptions&& o)
      : xx(role, XXOptions{{}, o.staticKey, std::nullopt}),
        identity(std::move(o.identity)),
        expected(std::move(o.expectedPeer)),
        ours(std::move(o.extensions)) {}

  // Our payload: identity key, its signature over our static key, extensions.
  zv::Result<Bytes> ourPayload() {
    auto sig = identity.sign(signedData(xx.localStatic()));
    if (!sig) return zv::wrap(std::move(sig).error(), "sign noise static key");
    pb::NoiseHandshakePayload p;
    const Bytes key = identity.publicKey().marshal();
    p.set_identity_key(key.data(), key.size());
    p.set_identity_sig(sig->data(), sig->size());
    // mutable_extensions() creates the submessage, so it is called only when there is something to
    // send; otherwise the peer sees has_extensions() as false.
    if (!ours.streamMuxers.empty() || !ours.webtransportCerthashes.empty()) {
      auto* ext = p.mutable_extensions();
      for (const auto& m : ours.streamMuxers) ext->add_stream_muxers(m);
      for (const auto& h : ours.webtransportCerthashes) {
        ext->add_webtransport_certhashes(h.data(), h.size());
      }
    }
    return proto::serialize(p);
  }

  // Checks the peer's payload against the static key it sent in this handshake.
  zv::Status acceptPayload(BytesView payload) {
    pb::NoiseHandshakePayload p;
    ZV_TRY_STATUS(proto::parseBounded(p, payload, kMaxPayloadSize, "noise handshake payload"));
    auto key = PublicKey::unmarshal(asBytes(p.identity_key()));
    if (!key) return zv::wrap(std::move(key).error(), "noise identity key");
    // The signature is checked against the static key this handshake received, so a payload copied
    // from a session with another static key does not verify.
    auto rs = xx.remoteStatic();
    if (!rs) return zv::makeError(zv::Errc::kProtocol, "noise: no remote static key");
    auto ok = key->verify(signedData(*rs), asBytes(p.identity_sig()));
    if (!ok) {
      // kDenied from verify means the signature does not match, and callers get one set text for
      // it. Other errors keep their own cause.
      if (ok.error().kind == zv::Errc::kDenied) {
        return zv::makeError(zv::Errc::kDenied, "invalid handshake signature");
      }
      return zv::wrap(std::move(ok).error(), "noise identity key");
    }
    PeerId id = PeerId::fromPublicKey(*key);
    // For an initiator this runs on message 2. A mismatch stops it before message 3, so its own
    // identity payload is not sent to the wrong peer.
    if (expected && *expected != id) {
      return zv::makeError(zv::Errc::kDenied, "peer id mismatch: expected " + expected->toBase58() +
                                                  ", got " + id.toBase58());
    }
    Extensions ext;
    if (p.has_extensions()) {
      for (const auto& m : p.extensions().stream_muxers()) ext.streamMuxers.push_back(m);
      for (const auto& h : p.extensions().webtransport_certhashes()) {
        ext.webtransportCerthashes.push_back(toBytes(h));
      }
    }
    // Stored only after the last check, so a rejected payload leaves remotePeer empty.
    remoteKey = std::move(*key);
    remotePeer = std::move(id);
    remoteExtensions = std::move(ext);
    return {};
  }
};

// The empty key is ruled out before its type is asked for. Only Ed25519 identities are accepted.
zv::Result<Handshake> Handshake::create(Role role, HandshakeOptions opts) {
  if (opts.identity.empty()) return zv::makeError(zv::Errc::kInvalid, "noise: no identity key");
  if (opts.identity.type() != KeyType::kEd25519) {
    return zv::makeError(zv::Errc::kInvalid, "noise: identity key cannot sign");
  }
  return Handshake(std::make_unique<State>(role, std::move(opts)));
}

Handshake::Handshake(std::unique_ptr<State> s) : s_(std::move(s)) {}
Handshake::Handshake(Handshake&&) noexcept = default;
Handshake& Handshake::operator=(Handshake&&) noexcept = default;
Handshake::~Handshake() = default;

Role Handshake::role() const { return s_->xx.role(); }
// After a failure both wantsWrite and complete return false, so a loop on complete() must also
// leave on an error or it would not end.
bool Handshake::wantsWrite() const { return !s_->failed && s_->xx.wantsWrite(); }
bool Handshake::complete() const { return !s_->failed && s_->xx.complete(); }

zv::Result<Bytes> Handshake::writeMessage() {
  State& st = *s_;
  if (st.failed) return zv::makeError(zv::Errc::kInvalid, "noise: handshake failed");
  Bytes payload;
  if (st.index > 0) {  // the first message carries no payload: it is not encrypted yet
    auto p = st.ourPayload();
    if (!p) {
      st.failed = true;
      return std::move(p).error();
    }
    payload = std::move(*p);
  }
  auto msg = st.xx.writeMessage(payload);
  if (!msg) {
    st.failed = true;
    return std::move(msg).error();
  }
  // The index counts messages in both directions: the initiator writes 0, reads 1 and writes 2,
  // while the responder reads 0, writes 1 and reads 2.
  ++st.index;
  return msg;
}

zv::Status Handshake::readMessage(BytesView message) {
  State& st = *s_;
  if (st.failed) return zv::makeError(zv::Errc::kInvalid, "noise: handshake failed");
  auto payload = st.xx.readMessage(message);
  // An error here is final, even for a message that was merely damaged; the caller has to start
  // over with a new Handshake.
  if (!payload) {
    st.failed = true;
    return std::move(payload).error();
  }
  // Message 1 holds only the initiator's ephemeral key; any payload there is ignored.
  if (st.index > 0) {
    if (auto s = st.acceptPayload(*payload); !s) {
      st.failed = true;
      return s;
    }
  }
  ++st.index;
  return {};
}

const std::optional<PeerId>& Handshake::remotePeer() const { return s_->remotePeer; }

zv::Result<Session> Handshake::finish() {
  State& st = *s_;
  if (!complete() || !st.remotePeer) {
    return zv::makeError(zv::Errc::kInvalid, "noise: handshake not complete");
  }
  auto keys = st.xx.split();
  if (!keys) return std::move(keys).error();
  const bool initiator = role() == Role::kInitiator;
  // split() returns the initiator-to-responder key first. The roles therefore pick opposite
  // halves, and what one side sends with, the other receives with.
  const Key& send = initiator ? keys->first : keys->second;
  const Key& recv = initiator ? keys->second : keys->first;
  return Session{Encryptor(send), Decryptor(recv), *st.remotePeer, st.remoteKey,
                 st.remoteExtensions};
}

}  // namespace libp2p::noise
