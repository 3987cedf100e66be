// The Noise transport: ChaCha20-Poly1305 (OpenSSL EVP) with the Noise nonce layout
// (4 zero bytes + 64-bit little-endian counter), empty associated data, and libp2p framing
// (2-byte big-endian length + ciphertext, at most kMaxFrameSize bytes of ciphertext).
//
// Each direction has its own object: an Encryptor for bytes we send, a Decryptor for bytes
// we receive. Each keeps one initialised cipher context for its whole life and only sets the
// nonce per message. One object is used by one task at a time; the two directions may run
// on different threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::noise {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxFrameSize = 65535;  // ciphertext bytes in one frame
inline constexpr std::size_t kMaxPlaintextSize = kMaxFrameSize - kTagSize;
inline constexpr std::size_t kFrameHeaderSize = 2;

using Key = std::array<std::uint8_t, kKeySize>;

// Bytes that Encryptor::encrypt appends for `plainSize` bytes of plaintext.
constexpr std::size_t sealedSize(std::size_t plainSize) {
  const std::size_t frames = (plainSize + kMaxPlaintextSize - 1) / kMaxPlaintextSize;
  return plainSize + frames * (kFrameHeaderSize + kTagSize);
}

// Appends <2-byte big-endian length><body>. Requires body.size() <= kMaxFrameSize.
void appendFrame(Bytes& out, BytesView body);

struct FrameView {
  BytesView body;        // the frame without its length prefix
  std::size_t consumed;  // prefix + body
};
// The first complete frame at the start of `wire`; nullopt while it is incomplete.
std::optional<FrameView> nextFrame(BytesView wire);

// One direction of ChaCha20-Poly1305 with a counting nonce (a Noise CipherState with a key).
class CipherState {
 public:
  enum class Direction { kEncrypt, kDecrypt };

  CipherState(const Key& key, Direction dir);
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();

  // Writes plain.size() + kTagSize bytes to `out` (which may equal plain.data()).
  // Errors: kClosed when the nonce is exhausted, kFailed from the cipher library.
  zv::Status encrypt(BytesView ad, BytesView plain, std::uint8_t* out);
  // Writes cipher.size() - kTagSize bytes to `out` (which may equal cipher.data()).
  // Errors: kProtocol "decrypt: authentication failed", kProtocol for input shorter than a tag.
  zv::Status decrypt(BytesView ad, BytesView cipher, std::uint8_t* out);

  std::uint64_t nonce() const { return nonce_; }
  void setNonce(std::uint64_t n) { nonce_ = n; }
  const Key& key() const { return key_; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  Key key_{};
  Direction dir_;
  std::uint64_t nonce_ = 0;
};

class Encryptor {
 public:
  explicit Encryptor(const Key& key) : cs_(key, CipherState::Direction::kEncrypt) {}

  // Appends `plain` as frames to `out`, split into pieces of at most kMaxPlaintextSize.
  // An empty `plain` appends nothing.
  zv::Status encrypt(BytesView plain, Bytes& out);
  // The same frames written to `out`, which must hold sealedSize(plain.size()) bytes.
  zv::Status encryptTo(BytesView plain, std::uint8_t* out);

 private:
  CipherState cs_;
};

class Decryptor {
 public:
  explicit Decryptor(const Key& key) : cs_(key, CipherState::Direction::kDecrypt) {}

  // Consumes all of `wire`, keeps an incomplete frame for the next call, and appends the
  // plaintext of every complete frame to `out`. Errors (fatal for the connection):
  // kProtocol "decrypt: authentication failed", kProtocol "noise frame too short".
  zv::Status decrypt(BytesView wire, Bytes& out);
  // Decrypts one frame body (without its length prefix) and appends its plaintext.
  zv::Status decryptFrame(BytesView body, Bytes& out);
  // Decrypts the complete frames at the start of `wire` in place and appends a view of each
  // frame's plaintext (inside `wire`) to `plains`; returns the bytes of `wire` used. The
  // incomplete frame left at the end is the caller's to keep. Requires pending() == 0.
  // Errors as for decrypt().
  zv::Result<std::size_t> decryptInPlace(std::span<std::uint8_t> wire,
                                         std::vector<BytesView>& plains);
  // Bytes of an incomplete frame held for the next call.
  std::size_t pending() const { return pending_.size(); }
  // Hands over the incomplete frame held for the next call (for a caller that switches to
  // decryptInPlace).
  Bytes takePending() { return std::exchange(pending_, {}); }

 private:
  CipherState cs_;
  Bytes pending_;
};

}  // namespace libp2p::noise
