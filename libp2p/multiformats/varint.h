// Unsigned varints as libp2p writes them (LEB128, 7 bits per byte, low group first).
// Decoding is strict: at most 9 bytes (63 bits) and only the minimal encoding is accepted,
// so every value has exactly one wire form. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::varint {

inline constexpr std::size_t kMaxBytes = 9;
inline constexpr std::uint64_t kMaxValue = (std::uint64_t{1} << 63) - 1;

struct Decoded {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes the varint took
};

// Number of bytes `encode(v)` writes (1..10; values above kMaxValue take 10 and cannot be
// read back, so callers must not write them).
std::size_t encodedSize(std::uint64_t v);

// Appends the varint form of v.
void append(Bytes& out, std::uint64_t v);
Bytes encode(std::uint64_t v);

// Reads a varint at the start of `in`. Returns nullopt when `in` ends inside the varint
// (a stream reader should wait for more bytes); an error (kInvalid) for an over-long or
// non-minimal encoding or a value over 63 bits.
zv::Result<std::optional<Decoded>> decodePrefix(BytesView in);

// Like decodePrefix, but a truncated varint is an error too.
zv::Result<Decoded> decode(BytesView in);

}  // namespace libp2p::varint
