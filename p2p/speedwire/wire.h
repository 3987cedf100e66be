// Byte layouts and timing rules of the throughput protocols, without any I/O:
//   "/halvik/speedtest/1.0.0" (sized): a 9-byte header (mode, count), the payload, and for an
//     upload an 8-byte acknowledgement of the count;
//   "/halvik/speedtest/2.0.0" (timed): a 9-byte request (mode, milliseconds), a 16-byte
//     agreement (milliseconds, byte cap), length-prefixed data frames ending with an empty
//     one, and after an upload a 16-byte result (bytes, microseconds);
//   "/halvik/data/1.0.0" and "/1.1.0" (probe frames): a 4- or 8-byte header of lengths.
// Every integer is unsigned big-endian. The planner and the meter below hold the timed
// protocol's rules and take the time as an argument, so they run the same in tests.
// Everything here is a value type; nothing is shared between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/result.h"

namespace zv::speedwire {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum Mode : std::uint8_t { kCallerUploads = 1, kCallerDownloads = 2 };

inline constexpr std::uint64_t kMaxFramePayload = 4'194'304;
inline constexpr std::size_t kSendBufferSize = 262'144;
inline constexpr std::size_t kFirstFrameSize = 16'384;
inline constexpr std::size_t kMinFrameSize = 16'384;
inline constexpr std::size_t kMaxFrameSize = 262'144;
inline constexpr std::size_t kSmallestLastFrame = 2'048;
inline constexpr auto kRateAfter = 200ms;
inline constexpr auto kWarmUp = 500ms;
inline constexpr auto kServeSlack = 120s;
inline constexpr auto kListenerMaxDuration = 15s;
inline constexpr std::uint64_t kListenerByteCap = 536'870'912;
inline constexpr std::uint64_t kSizedMaxCount = 268'435'456;
inline constexpr auto kSizedDeadline = 600s;
inline constexpr std::size_t kPieceSize = 1'048'576;
inline constexpr std::uint64_t kProbeMaxLength = 268'435'456;
inline constexpr auto kProbeFrameDeadline = 30s;

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::size_t kPairSize = 16;
inline constexpr std::size_t kFrameHeaderSize = 4;

// The 9-byte header of both versions: a mode and a 64-bit value (a byte count for 1.0.0,
// milliseconds for a 2.0.0 request).
struct Header {
  std::uint8_t mode = 0;
  std::uint64_t value = 0;
  friend bool operator==(const Header&, const Header&) = default;
};
std::array<std::uint8_t, kHeaderSize> encodeHeader(Header h);
Header decodeHeader(std::span<const std::uint8_t, kHeaderSize> b);

// Two 64-bit numbers: the agreement (ms, byte cap) and the result (bytes, µs).
std::array<std::uint8_t, kPairSize> encodePair(std::uint64_t a, std::uint64_t b);
std::pair<std::uint64_t, std::uint64_t> decodePair(std::span<const std::uint8_t, kPairSize> b);

// The 1.0.0 upload acknowledgement: four zero bytes and the low 32 bits of the count
// (counts never exceed kSizedMaxCount, so this equals the 64-bit count).
std::array<std::uint8_t, 8> encodeSizedAck(std::uint64_t count);
std::uint64_t decodeU64(std::span<const std::uint8_t, 8> b);

// True when a 1.0.0 header is one the answering side serves.
bool sizedHeaderAccepted(Header h);

std::array<std::uint8_t, kFrameHeaderSize> encodeFrameHeader(std::uint32_t len);
// The payload length of a frame header; "speedtest: frame of N bytes is over the limit"
// (kTooLarge) above kMaxFramePayload.
Result<std::uint32_t> decodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> b);

// The frame size for a rate in bytes per second: a twentieth of it, kept within
// kMinFrameSize..kMaxFrameSize.
std::size_t chunkFor(double bytesPerSecond);

// Milliseconds on the wire for a duration (truncated).
std::uint64_t toWireMillis(std::chrono::nanoseconds d);

// What a timed receiver measured.
struct Measurement {
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds window{0};
  // bytes / MiB / seconds of the window; 0 when either is not positive.
  double MiBPerSec() const;
};

// The timed sender's frame sizes: call next() before each frame (nullopt: send the end
// frame now), then sent() after writing it.
class SendPlanner {
 public:
  SendPlanner(std::chrono::nanoseconds duration, std::uint64_t byteCap, Clock::time_point start);
  std::optional<std::size_t> next(Clock::time_point now);
  void sent(std::size_t n, Clock::time_point now);
  std::uint64_t totalSent() const { return sent_; }
  // Bytes per second; 0 until known.
  double rate() const { return rate_; }

 private:
  const Clock::time_point start_, deadline_;
  const std::uint64_t cap_;
  std::size_t size_ = kFirstFrameSize;
  std::uint64_t sent_ = 0;
  double rate_ = 0;  // bytes per second; 0 until known
};

// The timed receiver's window: warm-up of kWarmUp after the first data frame, then a
// window of `window` (unbounded when zero).
class WindowMeter {
 public:
  explicit WindowMeter(std::chrono::nanoseconds window) : window_(window) {}
  // Accounts one data frame read at `now`; returns the count to report as progress (0 for a
  // frame after the window closed, including the one that closed it).
  std::uint64_t onData(std::uint64_t len, Clock::time_point now);
  // The measurement when the end frame arrives at `now`.
  Measurement finish(Clock::time_point now) const;
  std::uint64_t totalReceived() const { return total_; }

 private:
  const std::chrono::nanoseconds window_;
  std::optional<Clock::time_point> first_, opened_, closed_;
  std::uint64_t counted_ = 0, total_ = 0;
};

// Probe frames of the data protocol: the header holds the up length (1.0.0) or the up and
// the down length (1.1.0).
struct ProbeHeader {
  std::uint32_t up = 0, down = 0;
};
inline constexpr std::size_t probeHeaderSize(bool v2) { return v2 ? 8 : 4; }
// Decodes `b` (probeHeaderSize(v2) bytes); "probe frame too large" (kTooLarge) when a
// length is over kProbeMaxLength.
Result<ProbeHeader> decodeProbeHeader(std::span<const std::uint8_t> b, bool v2);

}  // namespace zv::speedwire
