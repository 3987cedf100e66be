/*
 * Turns the records of the push protocols into JSON text and back, and moves that text over a
 * stream as frames with a length in front. Outgoing records pass through encodeFrame into
 * writeFramePayload. Incoming ones are collected whole by readFramePayload, which relies on
 * readFull, before decodeFrame parses them. The deadline and time helpers at the end serve the
 * transfer around those frames.
 */
#include "client/files/push_wire.h"

#include <fmt/core.h>

#include <ctime>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/wire/frame.h"

namespace zv::files {

ZV_RECORD_FIELDS(ResumeHeader) {
  v("name", r.name, json::kAlways);
  v("size", r.size, json::kAlways);
  v("sent_at", r.sentAt, json::kOmitEmpty);
  v("mod_time", r.modTime, json::kOmitEmpty);
  v("want_hash", r.wantHash, json::kOmitEmpty);
  v("reset", r.reset, json::kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(ResumeHeader)

ZV_RECORD_FIELDS(ResumeAck) {
  // Written even when 0, because 0 is a real answer: start at the first byte, or a refusal when
  // err is set.
  v("offset", r.offset, json::kAlways);
  v("hash_algo", r.hashAlgo, json::kOmitEmpty);
  v("prefix_hash", r.prefixHash, json::kOmitEmpty);
  v("err", r.err, json::kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(ResumeAck)

ZV_RECORD_FIELDS(HashTrailer) { v("hash", r.hash, json::kOmitEmpty); }
ZV_JSON_RECORD_IMPL(HashTrailer)

namespace {
template <class T>
std::string encode(const T& r) {
  return json::Marshal(toJson(r));
}
template <class T>
Status decode(std::string_view payload, T& out) {
  // Parsing into a fresh record leaves out untouched on failure, and keeps old values in out from
  // showing through where a key is missing.
  T fresh{};
  if (auto st = json::unmarshal(payload, fresh); !st) return st;
  out = std::move(fresh);
  return {};
}
}  // namespace

std::string encodeFrame(const FileTransferHeader& r) { return encode(r); }
std::string encodeFrame(const FileTransferAck& r) { return encode(r); }
std::string encodeFrame(const ResumeHeader& r) { return encode(r); }
std::string encodeFrame(const ResumeAck& r) { return encode(r); }
std::string encodeFrame(const HashTrailer& r) { return encode(r); }
Status decodeFrame(std::string_view p, FileTransferHeader& out) { return decode(p, out); }
Status decodeFrame(std::string_view p, FileTransferAck& out) { return decode(p, out); }
Status decodeFrame(std::string_view p, ResumeHeader& out) { return decode(p, out); }
Status decodeFrame(std::string_view p, ResumeAck& out) { return decode(p, out); }
Status decodeFrame(std::string_view p, HashTrailer& out) { return decode(p, out); }

libp2p::Task<Status> readFull(libp2p::Stream& s, std::span<std::uint8_t> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = co_await s.readSome(buf.subspan(have));
    if (!n) co_return std::move(n).error();
    // A read of 0 bytes is the end of input. readFramePayload compares this text, so the wording
    // is part of the contract.
    if (*n == 0) co_return makeError(Errc::kClosed, have == 0 ? "EOF" : "unexpected EOF");
    have += *n;
  }
  co_return okStatus();
}

libp2p::Task<Status> writeFramePayload(libp2p::Stream& s, std::string json) {
  if (json.size() > wire::kMaxFrame) co_return wire::checkFrameLength(json.size());
  const auto header = wire::frameHeader(static_cast<std::uint32_t>(json.size()));
  if (auto st = co_await s.write(header); !st) co_return st;
  co_return co_await s.write(libp2p::asBytes(json));
}

libp2p::Task<Result<std::string>> readFramePayload(libp2p::Stream& s) {
  std::array<std::uint8_t, 4> header{};
  if (auto st = co_await readFull(s, header); !st) co_return std::move(st).error();
  // Big-endian: 00 01 00 00 gives 65536. Each byte is widened before its shift so that the top one
  // cannot run into a sign bit.
  const std::uint32_t n = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                          std::uint32_t(header[2]) << 8 | header[3];
  if (auto st = wire::checkFrameLength(n); !st) co_return std::move(st).error();
  // Grown with what arrives, so that a length alone cannot make us hold 16 MiB.
  constexpr std::size_t kStep = 64 * 1024;
  std::string payload;
  while (payload.size() < n) {
    const std::size_t have = payload.size();
    // A frame of 150000 bytes grows the text to 65536, then 131072, then 150000.
    payload.resize(have + std::min<std::size_t>(kStep, n - have));
    auto st = co_await readFull(
        s, {reinterpret_cast<std::uint8_t*>(payload.data()) + have, payload.size() - have});
    if (!st) {
      // readFull sees just its own step and says "EOF" when the stream ends between two steps. The
      // header has already arrived, so here that is still the middle of a frame.
      if (st.error().text == "EOF") co_return makeError(Errc::kClosed, "unexpected EOF");
      co_return std::move(st).error();
    }
  }
  co_return payload;
}

namespace {
constexpr auto kStreamIdle = std::chrono::seconds(600);
constexpr auto kRearmAfter = std::chrono::seconds(30);
}  // namespace

void DeadlineKeeper::arm() {
  if (!s_) return;
  last_ = libp2p::Clock::now();
  s_->setDeadline(last_ + kStreamIdle);
}

void DeadlineKeeper::touch() {
  if (!s_) return;
  // Progress 29 s after the last arm changes nothing; at 30 s the deadline moves. This spares a
  // deadline call per chunk.
  if (libp2p::Clock::now() - last_ >= kRearmAfter) arm();
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is split off first so that the remainder is not negative: -12600 gives 3 hours and 30
  // minutes, written "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

}  // namespace zv::files
