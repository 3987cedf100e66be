/*
 * Wraps a multihash in CID text and unwraps it again, using varint for the two header fields and
 * multibase for the text. Parsing reads the version before the codec, since each field starts
 * where the previous one ends.
 */
#include "libp2p/multiformats/cid.h"

#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/varint.h"

namespace libp2p::cid {

std::string encodeLibp2pKey(BytesView multihash) {
  Bytes raw;
  raw.reserve(2 + multihash.size());
  varint::append(raw, kVersion1);
  varint::append(raw, kLibp2pKey);
  append(raw, multihash);
  return multibase::encode(multibase::Base::kBase32, raw);
}

zv::Result<Bytes> parseLibp2pKey(std::string_view text) {
  auto raw = multibase::decode(text);
  if (!raw) return zv::wrap(std::move(raw).error(), "cid");
  // This view points into raw, so raw must outlive it, and the result is copied out at the end.
  BytesView in(*raw);
  auto version = varint::decode(in);
  if (!version) return zv::wrap(std::move(version).error(), "cid version");
  if (version->value != kVersion1) {
    return zv::makeError(zv::Errc::kInvalid,
                         "unsupported cid version " + std::to_string(version->value));
  }
  in = in.subspan(version->size);
  auto codec = varint::decode(in);
  if (!codec) return zv::wrap(std::move(codec).error(), "cid codec");
  if (codec->value != kLibp2pKey) {
    return zv::makeError(zv::Errc::kInvalid, "cid codec is not libp2p-key");
  }
  in = in.subspan(codec->size);
  // The remaining bytes are returned as they are; whether they form a valid multihash is left to
  // the caller.
  return Bytes(in.begin(), in.end());
}

}  // namespace libp2p::cid
