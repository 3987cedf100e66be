/*
 * Seals and opens ChaCha20-Poly1305 messages under a counting nonce and carries them in frames
 * with a two-byte length. Encryptor cuts plaintext into frames and seals each through its
 * CipherState; Decryptor finds the frames in the wire bytes and opens each through its own. The
 * nonce is not sent, so both ends must process the same frames in the same order, and a lost,
 * repeated or swapped frame fails authentication. The counter moves only after a success. Between
 * calls to decrypt, the bytes of an unfinished frame wait in the Decryptor.
 */
#include "libp2p/noise/cipher.h"

#include <openssl/evp.h>

#include <cstring>
#include <limits>

namespace libp2p::noise {
namespace {

// Noise nonce for ChaChaPoly: 32 bits of zeros, then the 64-bit counter little-endian.
void makeNonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  // Example: n = 0x0102 puts 02 in out[4], 01 in out[5] and zeros in the rest.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// The counter value 2^64-1 is reserved by Noise; a cipher that reaches it is spent.
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void appendFrame(Bytes& out, BytesView body) {
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  append(out, body);
}

// The header check comes first so that the subtraction below cannot wrap. Example: 00 03 and three
// more bytes give a 3-byte body and consumed = 5; with only two more bytes the result is nullopt.
// A zero length counts as a complete frame with an empty body, which the Decryptor then refuses as
// shorter than a tag. The body points into `wire`, so it lives no longer than that buffer.
std::optional<FrameView> nextFrame(BytesView wire) {
  if (wire.size() < kFrameHeaderSize) return std::nullopt;
  const std::size_t len = std::size_t{wire[0]} << 8 | wire[1];
  if (wire.size() - kFrameHeaderSize < len) return std::nullopt;
  return FrameView{wire.subspan(kFrameHeaderSize, len), kFrameHeaderSize + len};
}

// Owns the OpenSSL context. A constructor has no status to return, so `ok` keeps the outcome of
// the key setup for encrypt and decrypt to check.
struct CipherState::Ctx {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool ok = false;
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

CipherState::CipherState(const Key& key, Direction dir)
    : ctx_(std::make_unique<Ctx>()), key_(key), dir_(dir) {
  // The key is set once; each message only sets its nonce.
  ctx_->ctx = EVP_CIPHER_CTX_new();
  ctx_->ok =
      ctx_->ctx && EVP_CipherInit_ex(ctx_->ctx, EVP_chacha20_poly1305(), nullptr, key_.data(),
                                     nullptr, dir == Direction::kEncrypt ? 1 : 0) == 1;
}

// Defaulted here because Ctx is complete only in this file. A moved-from cipher has a null ctx_,
// which encrypt and decrypt answer with kFailed.
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;
// Moving copies the key array, so each object, moved-from or not, wipes its own copy.
CipherState::~CipherState() { OPENSSL_cleanse(key_.data(), key_.size()); }

zv::Status CipherState::encrypt(BytesView ad, BytesView plain, std::uint8_t* out) {
  if (!ctx_ || !ctx_->ok || dir_ != Direction::kEncrypt) {
    return zv::makeError(zv::Errc::kFailed, "encrypt: cipher not ready");
  }
  if (nonce_ == kNonceLimit) return zv::makeError(zv::Errc::kClosed, "encrypt: nonce exhausted");
  // EVP takes lengths as int; subtracting the tag keeps the sealed size within int as well.
  if (plain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kTagSize) {
    return zv::makeError(zv::Errc::kTooLarge, "encrypt: message too large");
  }
  std::uint8_t iv[12];
  makeNonce(nonce_, iv);
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int n = 0;
  // The null cipher and key keep what the constructor set. Associated data must go in before the
  // plaintext, with a null output. ChaCha20 is a stream cipher, so the update writes all
  // plain.size() bytes, the final call adds none, and the tag lands right behind them.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 1) != 1 ||
      (!ad.empty() &&
       EVP_CipherUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_CipherUpdate(c, out, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_CipherFinal_ex(c, out + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) != 1) {
    return zv::makeError(zv::Errc::kFailed, "encrypt: cipher failure");
  }
  // Two messages under one key must not share a nonce, so the counter steps once for each sealed
  // message.
  ++nonce_;
  return {};
}

zv::Status CipherState::decrypt(BytesView ad, BytesView cipher, std::uint8_t* out) {
  if (!ctx_ || !ctx_->ok || dir_ != Direction::kDecrypt) {
    return zv::makeError(zv::Errc::kFailed, "decrypt: cipher not ready");
  }
  if (cipher.size() < kTagSize)
    return zv::makeError(zv::Errc::kProtocol, "decrypt: message too short");
  if (cipher.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return zv::makeError(zv::Errc::kTooLarge, "decrypt: message too large");
  }
  if (nonce_ == kNonceLimit) return zv::makeError(zv::Errc::kClosed, "decrypt: nonce exhausted");
  const std::size_t len = cipher.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, cipher.data() + len, kTagSize);  // `out` may overwrite the input
  std::uint8_t iv[12];
  makeNonce(nonce_, iv);
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int n = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 0) != 1 ||
      (!ad.empty() &&
       EVP_CipherUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_CipherUpdate(c, out, &n, cipher.data(), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) {
    return zv::makeError(zv::Errc::kFailed, "decrypt: cipher failure");
  }
  // The final call compares the tag. By then the plaintext is already in `out`, hence the wipe.
  // The nonce stays where it was.
  if (EVP_CipherFinal_ex(c, out + n, &n) != 1) {
    if (len) OPENSSL_cleanse(out, len);  // never hand out unauthenticated plaintext
    return zv::makeError(zv::Errc::kProtocol, "decrypt: authentication failed");
  }
  ++nonce_;
  return {};
}

zv::Status Encryptor::encrypt(BytesView plain, Bytes& out) {
  const std::size_t start = out.size();
  // Grows once for all frames: 65536 bytes become frames of 65519 and 17, so `out` grows by 65536
  // + 2 * 18 = 65572. Growing may reallocate, so `plain` must not point into `out`.
  out.resize(start + sealedSize(plain.size()));
  auto st = encryptTo(plain, out.data() + start);
  if (!st) out.resize(start);
  return st;
}

zv::Status Encryptor::encryptTo(BytesView plain, std::uint8_t* p) {
  while (!plain.empty()) {
    const std::size_t n = std::min(plain.size(), kMaxPlaintextSize);
    // The length prefix counts the tag too; a full piece gives 65519 + 16 = 65535, the largest
    // value two bytes can hold.
    const std::size_t len = n + kTagSize;
    p[0] = static_cast<std::uint8_t>(len >> 8);
    p[1] = static_cast<std::uint8_t>(len);
    ZV_TRY_STATUS(cs_.encrypt({}, plain.first(n), p + kFrameHeaderSize));
    p += kFrameHeaderSize + len;
    plain = plain.subspan(n);
  }
  return {};
}

zv::Status Decryptor::decryptFrame(BytesView body, Bytes& out) {
  if (body.size() < kTagSize) return zv::makeError(zv::Errc::kProtocol, "noise frame too short");
  const std::size_t start = out.size();
  out.resize(start + body.size() - kTagSize);
  if (auto s = cs_.decrypt({}, body, out.data() + start); !s) {
    out.resize(start);
    return s;
  }
  return {};
}

zv::Status Decryptor::decrypt(BytesView wire, Bytes& out) {
  // Finish a frame left over from the last call first.
  if (!pending_.empty()) {
    std::size_t need = kFrameHeaderSize;
    // A read may end between the two length bytes, so the header is completed before the length is
    // used.
    if (pending_.size() < kFrameHeaderSize) {
      const std::size_t take = std::min(wire.size(), kFrameHeaderSize - pending_.size());
      append(pending_, wire.first(take));
      wire = wire.subspan(take);
      if (pending_.size() < kFrameHeaderSize) return {};
    }
    need += std::size_t{pending_[0]} << 8 | pending_[1];
    // pending_ holds at most one frame, so this cannot wrap. Example: header 00 14 makes need 22;
    // with 5 bytes held, up to 17 are taken and the rest stays in `wire`.
    const std::size_t take = std::min(wire.size(), need - pending_.size());
    append(pending_, wire.first(take));
    wire = wire.subspan(take);
    if (pending_.size() < need) return {};
    // Decrypted from where it lies; clearing keeps the buffer for the next partial frame.
    ZV_TRY_STATUS(decryptFrame(BytesView(pending_).subspan(kFrameHeaderSize), out));
    pending_.clear();
  }
  while (auto f = nextFrame(wire)) {
    ZV_TRY_STATUS(decryptFrame(f->body, out));
    wire = wire.subspan(f->consumed);
  }
  append(pending_, wire);
  return {};
}

zv::Result<std::size_t> Decryptor::decryptInPlace(std::span<std::uint8_t> wire,
                                                  std::vector<BytesView>& plains) {
  std::size_t used = 0;
  while (auto f = nextFrame(BytesView(wire).subspan(used))) {
    if (f->body.size() < kTagSize) {
      return zv::makeError(zv::Errc::kProtocol, "noise frame too short");
    }
    std::uint8_t* body = wire.data() + used + kFrameHeaderSize;
    // Decrypts over the ciphertext; the 16 tag bytes stay behind the plaintext and outside the
    // view. Because the input is overwritten, the same bytes cannot be decrypted again. If a later
    // frame fails, views of the earlier ones are already in `plains`.
    ZV_TRY_STATUS(cs_.decrypt({}, f->body, body));
    plains.emplace_back(body, f->body.size() - kTagSize);
    used += f->consumed;
  }
  return used;
}

}  // namespace libp2p::noise
