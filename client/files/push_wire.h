// The wire of the two file push protocols, both over one libp2p stream:
//   "/halvik/file/1.0.0"  sender: header frame, exactly `size` raw bytes;
//                         receiver: final acknowledgement frame
//   "/halvik/file/1.1.0"  sender: resumable header frame; receiver: resume answer frame;
//                         sender: bytes offset..size, then (when the answer named a hash
//                         algorithm) the hash trailer frame; receiver: final acknowledgement
// A receiver that refuses at once sends its refusal as the first frame (an acknowledgement on
// 1.0.0, a resume answer with offset 0 on 1.1.0) and closes the stream.
//
// Every JSON message is one frame of core/wire (4-byte big-endian length, 1 to 16 MiB of
// JSON). Records decode with the system's rules: unknown keys ignored, missing ones zero.
// The hash is XXH64 with seed 0 as 16 lower-case hex digits (core/partfile).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/json_fwd.h"
#include "core/wire/peer_records.h"
#include "libp2p/net/stream.h"

namespace zv::files {

inline constexpr std::string_view kPlainProtocol = "/halvik/file/1.0.0";
inline constexpr std::string_view kResumableProtocol = "/halvik/file/1.1.0";
// The reason under which a push may use a relayed (limited) connection.
inline constexpr std::string_view kLimitedReason = "halvik-listener-file";
inline constexpr std::string_view kHashAlgo = "xxh64";
// Bodies move through one buffer of this size per transfer.
inline constexpr std::size_t kChunkSize = 1024 * 1024;

using wire::FileTransferAck;     // final acknowledgement: ok, stored_as, err
using wire::FileTransferHeader;  // plain header: name, size, sent_at

// The first frame on 1.1.0.
struct ResumeHeader {
  std::string name;          // "name"
  std::int64_t size = 0;     // "size": the whole file
  std::string sentAt;        // "sent_at", omit; RFC 3339
  std::int64_t modTime = 0;  // "mod_time", omit; unix seconds of the sender's file
  bool wantHash = false;     // "want_hash", omit
  bool reset = false;        // "reset", omit: drop any partial file of this name
};
ZV_JSON_RECORD(ResumeHeader);

// The receiver's first frame on 1.1.0.
struct ResumeAck {
  std::int64_t offset = 0;  // "offset": leading bytes already held; 0 in a refusal
  std::string hashAlgo;     // "hash_algo", omit
  std::string prefixHash;   // "prefix_hash", omit; hash of the first offset bytes
  std::string err;          // "err", omit; a refusal
};
ZV_JSON_RECORD(ResumeAck);

// After the body on 1.1.0 when the answer named a hash algorithm.
struct HashTrailer {
  std::string hash;  // "hash", omit; the whole file
};
ZV_JSON_RECORD(HashTrailer);

// A record's JSON text, and a frame's JSON text decoded into a record (no I/O: the readers
// below use them, and so do the fuzz targets).
std::string encodeFrame(const FileTransferHeader& r);
std::string encodeFrame(const FileTransferAck& r);
std::string encodeFrame(const ResumeHeader& r);
std::string encodeFrame(const ResumeAck& r);
std::string encodeFrame(const HashTrailer& r);
Status decodeFrame(std::string_view payload, FileTransferHeader& out);
Status decodeFrame(std::string_view payload, FileTransferAck& out);
Status decodeFrame(std::string_view payload, ResumeHeader& out);
Status decodeFrame(std::string_view payload, ResumeAck& out);
Status decodeFrame(std::string_view payload, HashTrailer& out);

// Frames over a stream. A text over 16 MiB is refused before anything is written. A read
// that ends before the first byte fails "EOF", within a frame "unexpected EOF" (kind
// kClosed); stream errors pass through unchanged.
libp2p::Task<Status> writeFramePayload(libp2p::Stream& s, std::string json);
libp2p::Task<Result<std::string>> readFramePayload(libp2p::Stream& s);

template <class T>
libp2p::Task<Status> writeRecord(libp2p::Stream& s, const T& record) {
  co_return co_await writeFramePayload(s, encodeFrame(record));
}
template <class T>
libp2p::Task<Status> readRecord(libp2p::Stream& s, T& out) {
  auto payload = co_await readFramePayload(s);
  if (!payload) co_return std::move(payload).error();
  co_return decodeFrame(*payload, out);
}

// Fills buf from the stream with the end-of-input texts above.
libp2p::Task<Status> readFull(libp2p::Stream& s, std::span<std::uint8_t> buf);

// Keeps a push's stream alive while it moves: arm() sets the read and write deadline to
// 600 s from now; touch() re-arms only when 30 s have passed since the last arm, so the limit
// is never less than 570 s after the last progress. Deadlines are the stream's own (real
// steady time), not the clock seam's.
class DeadlineKeeper {
 public:
  explicit DeadlineKeeper(libp2p::Stream* s) : s_(s) {}
  void arm();
  void touch();

 private:
  libp2p::Stream* s_;
  libp2p::Clock::time_point last_{};
};

// RFC 3339 with whole seconds and the local zone offset ("Z" for UTC): the `sent_at` text.
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace zv::files
