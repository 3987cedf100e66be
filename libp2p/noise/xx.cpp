/*
 * Runs the three-message handshake as a step counter over a symmetric state made of a chaining
 * key, a transcript hash and an optional cipher key. writeMessage() and readMessage() wrap
 * writeImpl() and readImpl(), which switch on the step, mix Diffie-Hellman results into the keys
 * and encrypt static keys and payloads with the transcript hash as associated data. Both peers
 * must mix the same values in the same order, or the next decryption fails. After the third
 * message, split() derives the transport keys from the chaining key.
 */
#include "libp2p/noise/xx.h"

#include <sodium.h>

#include <cstring>

namespace libp2p::noise {
namespace {

using Hash = std::array<std::uint8_t, 32>;

// sodium_init() returns 0 the first time and 1 when already initialized, so both count as success;
// the static makes this file's call run once, even with several threads.
bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Hashes a followed by b without joining them in a buffer; an empty b adds nothing.
Hash sha256(BytesView a, BytesView b = {}) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  Hash out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Hash hmac(BytesView key, BytesView a, BytesView b = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  Hash out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// Noise HKDF with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& ck, BytesView ikm) {
  // Extract, then expand: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1 ||
  // 0x02). The chaining key is the HMAC key and ikm the message; swapping them would give keys the
  // peer cannot match.
  const Hash temp = hmac(ck, ikm);
  const std::uint8_t one = 1, two = 2;
  const Hash out1 = hmac(temp, BytesView(&one, 1));
  const Hash out2 = hmac(temp, out1, BytesView(&two, 1));
  return {out1, out2};
}

zv::Result<DhKey> dh(const DhKey& priv, const DhKey& pub) {
  DhKey out;
  // libsodium refuses public keys that give an all-zero shared secret (small-order points).
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) {
    return zv::makeError(zv::Errc::kProtocol, "invalid noise public key");
  }
  return out;
}

// The SymmetricState of the Noise spec, with its CipherState inline.
struct Symmetric {
  Hash ck{};
  Hash h{};
  // Empty until the first mixKey(). Until then encryptAndHash() and decryptAndHash() pass data
  // through in the clear and just hash it, which is how the payload of message 1 travels.
  std::optional<Key> k;
  std::uint64_t n = 0;

  void mixHash(BytesView data) { h = sha256(h, data); }
  void mixKey(BytesView ikm) {
    auto [ck2, tk] = hkdf2(ck, ikm);
    ck = ck2;
    k = tk;
    // The nonce may restart because the key is new; the peer resets its own at the same point.
    n = 0;
  }
  zv::Status encryptAndHash(BytesView plain, Bytes& out) {
    // out may already hold earlier parts of the message, and the hash must cover just what is
    // appended here. In message 2 the ephemeral key fills bytes 0 to 31, so start is 32 and the
    // encrypted static key takes 32 + 16 bytes from there.
    const std::size_t start = out.size();
    if (!k) {
      append(out, plain);
    } else {
      out.resize(start + plain.size() + kTagSize);
      CipherState cs(*k, CipherState::Direction::kEncrypt);
      cs.setNonce(n);
      ZV_TRY_STATUS(cs.encrypt(h, plain, out.data() + start));
      ++n;
    }
    // Hashes the ciphertext, which both sides hold, and does so after encrypting, because the
    // associated data is the hash as it stood before this part.
    mixHash(BytesView(out).subspan(start));
    return {};
  }
  zv::Result<Bytes> decryptAndHash(BytesView cipher) {
    Bytes plain;
    if (!k) {
      plain.assign(cipher.begin(), cipher.end());
    } else {
      if (cipher.size() < kTagSize) {
        return zv::makeError(zv::Errc::kProtocol, "noise handshake message too short");
      }
      plain.resize(cipher.size() - kTagSize);
      CipherState cs(*k, CipherState::Direction::kDecrypt);
      cs.setNonce(n);
      ZV_TRY_STATUS(cs.decrypt(h, cipher, plain.data()));
      ++n;
    }
    // Must follow the decryption, which needs the old h. A failed decryption returns earlier,
    // leaving h and n unchanged.
    mixHash(cipher);
    return plain;
  }
};

}  // namespace

KeyPair KeyPair::fromPrivate(const DhKey& priv) {
  sodiumReady();
  KeyPair kp;
  kp.priv = priv;
  crypto_scalarmult_base(kp.pub.data(), kp.priv.data());
  return kp;
}

KeyPair KeyPair::generate() {
  sodiumReady();
  DhKey priv;
  randombytes_buf(priv.data(), priv.size());
  return fromPrivate(priv);
}

// A handshake that failed stays failed: no further message is read or written.
constexpr int kFailedStep = 4;

struct XXHandshake::State {
  Role role;
  int step = 0;  // messages handled so far (0..3)
  Symmetric sym;
  KeyPair s, e;
  std::optional<DhKey> rs, re;

  // Overwrites both private keys before the memory is freed. Moving an XXHandshake hands over the
  // pointer, so this runs once per State.
  ~State() {
    sodium_memzero(s.priv.data(), s.priv.size());
    sodium_memzero(e.priv.data(), e.priv.size());
  }
  // At step 1 the parity test is false, so the result is true for the responder. At step 3 or
  // kFailedStep it is false for both roles.
  bool ourTurn() const {
    // Initiator writes messages 1 and 3, responder message 2.
    return step < 3 && ((step % 2 == 0) == (role == Role::kInitiator));
  }
  zv::Status mixDh(const DhKey& priv, const DhKey& pub) {
    auto shared = dh(priv, pub);
    if (!shared) return std::move(shared).error();
    sym.mixKey(*shared);
    sodium_memzero(shared->data(), shared->size());
    return {};
  }
};

XXHandshake::XXHandshake(Role role, XXOptions opts) : s_(std::make_unique<State>()) {
  sodiumReady();
  s_->role = role;
  s_->s = opts.staticKey ? *opts.staticKey : KeyPair::generate();
  s_->e = opts.ephemeralKey ? *opts.ephemeralKey : KeyPair::generate();
  // The protocol name is exactly 32 bytes, so it is h itself (no hashing, no padding).
  static_assert(kProtocolName.size() == 32);
  std::memcpy(s_->sym.h.data(), kProtocolName.data(), 32);
  // ck takes the protocol name before the prologue goes into h; copying it afterwards would change
  // the derived keys.
  s_->sym.ck = s_->sym.h;
  // Needed even for an empty prologue, since h still becomes SHA-256(h).
  s_->sym.mixHash(opts.prologue);
}

XXHandshake::XXHandshake(XXHandshake&&) noexcept = default;
XXHandshake& XXHandshake::operator=(XXHandshake&&) noexcept = default;
XXHandshake::~XXHandshake() = default;

Role XXHandshake::role() const { return s_->role; }
bool XXHandshake::wantsWrite() const { return s_->ourTurn(); }
bool XXHandshake::complete() const { return s_->step == 3; }
const DhKey& XXHandshake::localStatic() const { return s_->s.pub; }
std::optional<DhKey> XXHandshake::remoteStatic() const { return s_->rs; }
const std::array<std::uint8_t, 32>& XXHandshake::handshakeHash() const { return s_->sym.h; }

// Any error before completion kills the handshake, including a call out of turn: an initiator that
// writes twice moves from step 1 to kFailedStep. The step < 3 test keeps a finished handshake
// complete when a surplus call fails.
zv::Result<Bytes> XXHandshake::writeMessage(BytesView payload) {
  auto r = writeImpl(payload);
  if (!r && s_->step < 3) s_->step = kFailedStep;
  return r;
}

zv::Result<Bytes> XXHandshake::readMessage(BytesView msg) {
  auto r = readImpl(msg);
  if (!r && s_->step < 3) s_->step = kFailedStep;
  return r;
}

zv::Result<Bytes> XXHandshake::writeImpl(BytesView payload) {
  State& st = *s_;
  if (!st.ourTurn()) return zv::makeError(zv::Errc::kInvalid, "noise: not our turn to write");
  if (st.step > 0 && !st.re) return zv::makeError(zv::Errc::kInvalid, "noise: no remote key");
  Bytes out;
  switch (st.step) {
    case 0:  // -> e
      append(out, st.e.pub);
      st.sym.mixHash(st.e.pub);
      break;
    case 1:  // <- e, ee, s, es
      append(out, st.e.pub);
      st.sym.mixHash(st.e.pub);
      // ee sets the first cipher key, so the static key that follows is sent encrypted.
      ZV_TRY_STATUS(st.mixDh(st.e.priv, *st.re));
      ZV_TRY_STATUS(st.sym.encryptAndHash(st.s.pub, out));
      // es: the initiator reaches the same secret in readImpl() from its ephemeral private key and
      // this static public key.
      ZV_TRY_STATUS(st.mixDh(st.s.priv, *st.re));
      break;
    case 2:  // -> s, se
      ZV_TRY_STATUS(st.sym.encryptAndHash(st.s.pub, out));
      ZV_TRY_STATUS(st.mixDh(st.s.priv, *st.re));
      break;
  }
  ZV_TRY_STATUS(st.sym.encryptAndHash(payload, out));
  // Checked once the tag is included. The symmetric state has already advanced by now, so an
  // oversized message cannot be retried with a smaller payload.
  if (out.size() > kMaxFrameSize) {
    return zv::makeError(zv::Errc::kTooLarge, "noise handshake message too large");
  }
  ++st.step;
  return out;
}

zv::Result<Bytes> XXHandshake::readImpl(BytesView msg) {
  State& st = *s_;
  if (st.step >= 3 || st.ourTurn()) {
    return zv::makeError(zv::Errc::kInvalid, "noise: not our turn to read");
  }
  // Consumes the key from the front of msg, so whatever remains after the key parts is the
  // payload.
  const auto takeKey = [&](DhKey& k) -> zv::Status {
    if (msg.size() < kDhSize) {
      return zv::makeError(zv::Errc::kProtocol, "noise handshake message too short");
    }
    std::memcpy(k.data(), msg.data(), kDhSize);
    msg = msg.subspan(kDhSize);
    return {};
  };
  const auto readStatic = [&]() -> zv::Status {
    const std::size_t n = kDhSize + kTagSize;  // the key is encrypted by now
    if (msg.size() < n)
      return zv::makeError(zv::Errc::kProtocol, "noise handshake message too short");
    auto plain = st.sym.decryptAndHash(msg.first(n));
    if (!plain) return zv::wrap(std::move(plain).error(), "noise static key");
    DhKey rs;
    std::memcpy(rs.data(), plain->data(), kDhSize);
    // Stored once the key decrypts but before the payload is checked, so remoteStatic() may hold a
    // value after a failed read; complete() tells whether the handshake succeeded.
    st.rs = rs;
    msg = msg.subspan(n);
    return {};
  };
  switch (st.step) {
    case 0: {  // -> e (responder reads)
      DhKey re;
      ZV_TRY_STATUS(takeKey(re));
      st.re = re;
      st.sym.mixHash(re);
      break;
    }
    case 1: {  // <- e, ee, s, es (initiator reads)
      DhKey re;
      ZV_TRY_STATUS(takeKey(re));
      st.re = re;
      st.sym.mixHash(re);
      ZV_TRY_STATUS(st.mixDh(st.e.priv, *st.re));
      ZV_TRY_STATUS(readStatic());
      ZV_TRY_STATUS(st.mixDh(st.e.priv, *st.rs));
      break;
    }
    case 2:  // -> s, se (responder reads)
      ZV_TRY_STATUS(readStatic());
      ZV_TRY_STATUS(st.mixDh(st.e.priv, *st.rs));
      break;
  }
  // Once a key is set, even an empty payload needs its tag, so message 2 has at least 32 + 48 + 16
  // = 96 bytes and message 3 at least 48 + 16 = 64.
  auto payload = st.sym.decryptAndHash(msg);
  if (!payload) return zv::wrap(std::move(payload).error(), "noise payload");
  ++st.step;
  return payload;
}

zv::Result<std::pair<Key, Key>> XXHandshake::split() const {
  if (!complete()) return zv::makeError(zv::Errc::kInvalid, "noise: handshake not complete");
  // Leaves ck unchanged, so repeated calls return the same pair.
  auto [k1, k2] = hkdf2(s_->sym.ck, {});
  return std::pair<Key, Key>{k1, k2};
}

}  // namespace libp2p::noise
