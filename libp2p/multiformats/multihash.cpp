/*
 * Converts between a hash code with its digest and one flat run of bytes in which the code and the
 * digest length are varints. decode peels the code and then the length off the front of a
 * shrinking view, and what remains has to be exactly the digest.
 */
#include "libp2p/multiformats/multihash.h"

#include <openssl/sha.h>

#include "libp2p/multiformats/varint.h"

namespace libp2p::multihash {

Bytes encode(const Multihash& mh) {
  Bytes out;
  out.reserve(varint::encodedSize(mh.code) + varint::encodedSize(mh.digest.size()) +
              mh.digest.size());
  varint::append(out, mh.code);
  varint::append(out, mh.digest.size());
  append(out, mh.digest);
  return out;
}

Multihash identity(BytesView data) { return {kIdentity, Bytes(data.begin(), data.end())}; }

Bytes sha256Digest(BytesView data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Multihash sha256(BytesView data) { return {kSha2_256, sha256Digest(data)}; }

zv::Result<Multihash> decode(BytesView in) {
  auto code = varint::decode(in);
  if (!code) return zv::wrap(std::move(code).error(), "multihash code");
  in = in.subspan(code->size);
  auto len = varint::decode(in);
  if (!len) return zv::wrap(std::move(len).error(), "multihash length");
  in = in.subspan(len->size);
  if (len->value > kMaxDigest)
    return zv::makeError(zv::Errc::kInvalid, "multihash digest too long");
  // Equality rejects a cut-off digest and trailing bytes alike: a length of 32 followed by 33
  // bytes fails here.
  if (len->value != in.size()) {
    return zv::makeError(zv::Errc::kInvalid, "multihash length does not match its digest");
  }
  // The length check above holds for a 20-byte digest labelled 0x12 too, so the fixed size is
  // checked separately.
  if (code->value == kSha2_256 && in.size() != 32) {
    return zv::makeError(zv::Errc::kInvalid, "sha2-256 digest is not 32 bytes");
  }
  return Multihash{code->value, Bytes(in.begin(), in.end())};
}

}  // namespace libp2p::multihash
