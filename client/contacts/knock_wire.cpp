/*
 * Moves length-prefixed JSON between a stream and the knock records. readFrame asks a FrameReader
 * how much is missing, reads at most that much and feeds it in until the frame is complete; the
 * decoders then parse the payload. writeFrame goes the other way, with header and text in one
 * buffer.
 */
#include "client/contacts/knock_wire.h"

#include <algorithm>
#include <array>

#include "core/json/record.h"
#include "core/wire/frame.h"

namespace zv::contacts {

std::size_t FrameReader::wanted() const {
  if (!haveLength_) return sizeof header_ - headerUsed_;
  return length_ - payload_.size();
}

Result<std::size_t> FrameReader::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  if (!haveLength_) {
    const std::size_t n = std::min(bytes.size(), sizeof header_ - headerUsed_);
    std::copy_n(bytes.begin(), n, header_ + headerUsed_);
    headerUsed_ += n;
    used = n;
    if (headerUsed_ < sizeof header_) return used;
    // Each byte is widened before the shift: promoted to a signed int, 0xff << 24 would not fit.
    const std::uint32_t length = std::uint32_t(header_[0]) << 24 | std::uint32_t(header_[1]) << 16 |
                                 std::uint32_t(header_[2]) << 8 | header_[3];
    if (auto st = wire::checkFrameLength(length); !st) return std::move(st).error();
    length_ = length;
    haveLength_ = true;
  }
  // Starts after the header bytes just taken. With a length of 2, a 7-byte input gives 4 + 2 = 6
  // and leaves one byte to the caller.
  const std::size_t n = std::min(bytes.size() - used, std::size_t(length_) - payload_.size());
  payload_.append(reinterpret_cast<const char*>(bytes.data()) + used, n);
  return used + n;
}

libp2p::Task<Result<std::string>> readFrame(libp2p::Stream& s) {
  FrameReader reader;
  std::array<std::uint8_t, 16 * 1024> buf;
  while (!reader.done()) {
    const std::size_t want = std::min(buf.size(), reader.wanted());
    auto n = co_await s.readSome(std::span(buf.data(), want));
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return makeError(Errc::kClosed, reader.started() ? "unexpected EOF" : "EOF");
    auto used = reader.feed(std::span<const std::uint8_t>(buf.data(), *n));
    if (!used) co_return std::move(used).error();
  }
  co_return reader.payload();
}

libp2p::Task<Status> writeFrame(libp2p::Stream& s, std::string json) {
  // Checked before the cast below, which would silently shorten a size over 32 bits.
  if (auto st = wire::checkFrameLength(json.size()); !st) co_return st;
  const auto header = wire::frameHeader(static_cast<std::uint32_t>(json.size()));
  std::string bytes(header.begin(), header.end());
  bytes += json;
  // bytes lives in the coroutine's frame, so the view stays valid while the write is suspended.
  co_return co_await s.write(
      libp2p::BytesView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<wire::KnockReq> decodeKnockReq(std::string_view payload) {
  wire::KnockReq r;
  if (auto st = json::unmarshal(payload, r); !st) return std::move(st).error();
  return r;
}

Result<wire::KnockAck> decodeKnockAck(std::string_view payload) {
  wire::KnockAck r;
  if (auto st = json::unmarshal(payload, r); !st) return std::move(st).error();
  return r;
}

}  // namespace zv::contacts
