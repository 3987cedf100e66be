// Multihash: <varint hash code><varint digest length><digest>. Only the identity (0x00)
// and sha2-256 (0x12) functions are computed here; decode accepts any code with a sane
// digest length so peer ids made with other functions still parse. Pure functions.
#pragma once

#include <cstdint>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::multihash {

inline constexpr std::uint64_t kIdentity = 0x00;
inline constexpr std::uint64_t kSha2_256 = 0x12;
// The longest digest decode accepts (identity digests hold whole public keys).
inline constexpr std::size_t kMaxDigest = 1024;

struct Multihash {
  std::uint64_t code = 0;
  Bytes digest;
  friend bool operator==(const Multihash&, const Multihash&) = default;
};

Bytes encode(const Multihash& mh);
Multihash identity(BytesView data);
Multihash sha256(BytesView data);
// SHA-256 of the data, the plain 32-byte digest.
Bytes sha256Digest(BytesView data);

// Decodes exactly one multihash that fills `in`. Errors (kInvalid): truncated input, a
// length that does not match, trailing bytes, a digest over kMaxDigest, a sha2-256 digest
// that is not 32 bytes.
zv::Result<Multihash> decode(BytesView in);

}  // namespace libp2p::multihash
