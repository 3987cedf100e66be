// base58btc (the Bitcoin alphabet), used for peer ids and multihashes in text.
// Pure functions; input length is bounded by the caller's own limits (the work is quadratic,
// so decode refuses text longer than kMaxBase58Text).
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

inline constexpr std::size_t kMaxBase58Text = 1024;

std::string base58Encode(BytesView data);
// Leading '1's become zero bytes. Errors (kInvalid): a character outside the alphabet,
// text longer than kMaxBase58Text.
zv::Result<Bytes> base58Decode(std::string_view text);

}  // namespace libp2p
