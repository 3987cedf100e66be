// The bytes a stream received and its reader has not taken yet, in a ring: reading never
// moves the bytes left behind, and appending wraps around into the room reads freed. The
// ring grows (doubling, up to a limit the caller gives, at least to what an append needs)
// only when the unread bytes fill it. Not thread-safe: the session's owner uses it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace libp2p::yamux {

class RecvBuffer {
 public:
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::size_t capacity() const { return cap_; }

  // Makes room for `more` bytes beyond the unread ones; a growing ring doubles, but stays
  // within `limit` unless the bytes themselves need more.
  void reserveFor(std::size_t more, std::size_t limit) {
    const std::size_t need = len_ + more;
    if (need <= cap_) return;
    const std::size_t grown =
        std::max(need, std::min(std::max<std::size_t>(2 * cap_, 4096), limit));
    auto p = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    copyOut(p.get(), len_);
    p_ = std::move(p);
    cap_ = grown;
    head_ = 0;
  }

  void append(std::span<const std::uint8_t> in) {
    reserveFor(in.size(), SIZE_MAX);
    std::size_t tail = (head_ + len_) % (cap_ == 0 ? 1 : cap_);
    while (!in.empty()) {
      const std::size_t n = std::min(in.size(), cap_ - tail);
      std::memcpy(p_.get() + tail, in.data(), n);
      in = in.subspan(n);
      len_ += n;
      tail = 0;
    }
  }

  // Moves up to out.size() of the oldest bytes into out; returns how many.
  std::size_t read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), len_);
    copyOut(out.data(), n);
    head_ = len_ == n ? 0 : (head_ + n) % cap_;
    len_ -= n;
    return n;
  }

  // Forgets the bytes and frees the memory.
  void release() {
    p_.reset();
    cap_ = head_ = len_ = 0;
  }

 private:
  // Copies the oldest n bytes (n <= len_) to out, leaving the ring as it is.
  void copyOut(std::uint8_t* out, std::size_t n) const {
    const std::size_t first = std::min(n, cap_ - head_);
    if (first > 0) std::memcpy(out, p_.get() + head_, first);
    if (n > first) std::memcpy(out + first, p_.get(), n - first);
  }

  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;  // the oldest unread byte
  std::size_t len_ = 0;
};

}  // namespace libp2p::yamux
