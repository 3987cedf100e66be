// CIDv1 with the libp2p-key codec (0x72), the other text form of a peer id:
// multibase(<0x01><0x72><multihash>), base32 'b' by default. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::cid {

inline constexpr std::uint64_t kVersion1 = 0x01;
inline constexpr std::uint64_t kLibp2pKey = 0x72;

// Text of a CIDv1 libp2p-key holding the given (encoded) multihash, base32 lower.
std::string encodeLibp2pKey(BytesView multihash);
// Parses multibase text of a CIDv1 and returns the multihash bytes it holds. Errors:
// a CID version other than 1 or a codec other than libp2p-key (kInvalid), bad multibase.
zv::Result<Bytes> parseLibp2pKey(std::string_view text);

}  // namespace libp2p::cid
