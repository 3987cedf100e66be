/*
 * Supplies placeholder definitions for the varint, base58, base32, multibase, multihash and cid
 * functions, so that code using their headers can link without the real work being done. Functions
 * that return a Result fail with kUnsupported, while the others give back empty or zero values and
 * no sign of failure. It defines the same functions as varint.cpp and multihash.cpp, so a program
 * can link one set or the other, not both.
 */
#include "libp2p/multiformats/base32.h"
#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/multiformats/varint.h"

namespace libp2p {
namespace {
zv::Error unimpl() { return zv::makeError(zv::Errc::kUnsupported, "unimplemented"); }
}  // namespace
namespace varint {
std::size_t encodedSize(std::uint64_t) { return 0; }
void append(Bytes&, std::uint64_t) {}
Bytes encode(std::uint64_t) { return {}; }
zv::Result<std::optional<Decoded>> decodePrefix(BytesView) { return unimpl(); }
zv::Result<Decoded> decode(BytesView) { return unimpl(); }
}  // namespace varint
std::string base58Encode(BytesView) { return {}; }
zv::Result<Bytes> base58Decode(std::string_view) { return unimpl(); }
std::string base32Encode(BytesView) { return {}; }
zv::Result<Bytes> base32Decode(std::string_view) { return unimpl(); }
namespace multibase {
std::string encode(Base, BytesView) { return {}; }
zv::Result<Bytes> decode(std::string_view) { return unimpl(); }
}  // namespace multibase
namespace multihash {
Bytes encode(const Multihash&) { return {}; }
Multihash identity(BytesView) { return {}; }
Multihash sha256(BytesView) { return {}; }
Bytes sha256Digest(BytesView) { return {}; }
zv::Result<Multihash> decode(BytesView) { return unimpl(); }
}  // namespace multihash
namespace cid {
std::string encodeLibp2pKey(BytesView) { return {}; }
zv::Result<Bytes> parseLibp2pKey(std::string_view) { return unimpl(); }
}  // namespace cid
}  // namespace libp2p
