/*
 * Builds whole-message reads and writes on the partial reads of a Stream. readDelimited() uses
 * readExact() for both prefix and body, and errors from the stream are passed up to the caller.
 */
#include "libp2p/multiformats/varint.h"
#include "libp2p/net/stream.h"

namespace libp2p {

Task<zv::Status> readExact(Stream& s, std::span<std::uint8_t> buf) {
  // An empty buffer succeeds without touching the stream.
  while (!buf.empty()) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return zv::makeError(zv::Errc::kClosed, "unexpected end of stream");
    buf = buf.subspan(*n);
  }
  co_return zv::okStatus();
}

Task<zv::Result<Bytes>> readToEnd(Stream& s, std::size_t limit) {
  Bytes out;
  std::uint8_t buf[16 * 1024];
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return out;
    // Checked before appending, so out never exceeds limit; exactly limit bytes are accepted.
    if (out.size() + *n > limit) {
      co_return zv::makeError(zv::Errc::kTooLarge,
                              "message over " + std::to_string(limit) + " bytes");
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

Task<zv::Result<Bytes>> readDelimited(Stream& s, std::size_t limit) {
  // The length is read a byte at a time so that nothing past the message is consumed.
  std::uint8_t prefix[varint::kMaxBytes];
  std::size_t have = 0;
  std::uint64_t len = 0;
  for (;;) {
    if (have == sizeof prefix) co_return zv::makeError(zv::Errc::kProtocol, "bad length prefix");
    auto st = co_await readExact(s, std::span(prefix + have, 1));
    if (!st) co_return std::move(st).error();
    ++have;
    auto d = varint::decodePrefix(BytesView(prefix, have));
    if (!d) co_return zv::wrap(std::move(d).error(), "bad length prefix");
    // Empty while the prefix is incomplete. A length of 300 is sent as AC 02, so the first pass
    // finds nothing and the second yields 300.
    if (*d) {
      len = (*d)->value;
      break;
    }
  }
  // Must come before the allocation below, because the peer chooses len.
  if (len > limit) {
    co_return zv::makeError(zv::Errc::kTooLarge,
                            "message too large: " + std::to_string(len) + " bytes");
  }
  Bytes msg(len);
  auto st = co_await readExact(s, msg);
  if (!st) co_return std::move(st).error();
  co_return msg;
}

Task<zv::Status> writeDelimited(Stream& s, BytesView message) {
  // Prefix and body go out in one write: a 300-byte message becomes 302 bytes.
  Bytes out;
  varint::append(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  co_return co_await s.write(out);
}

}  // namespace libp2p
