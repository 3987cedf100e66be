/*
 * Converts the protocols' numbers to fixed-size big-endian arrays and back, checks modes and
 * lengths, and does the arithmetic of the timed test. The encoders and decoders rest on four small
 * integer helpers that do no bounds checks, so the array sizes in the signatures, or an explicit
 * size check, must guarantee the room. A timed sender alternates SendPlanner's next() and sent():
 * the first picks a frame size, the second learns the rate from the time taken. A timed receiver
 * passes each data frame to WindowMeter's onData() and calls finish() at the end frame.
 */
#include "p2p/speedwire/wire.h"

#include <fmt/format.h>

#include <algorithm>

namespace zv::speedwire {
namespace {

void putU64(std::uint8_t* p, std::uint64_t v) {
  // Fills from the last byte backwards, taking the low byte each time, so the result does not
  // depend on the machine's byte order.
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}
std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}
std::uint32_t getU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> encodeHeader(Header h) {
  std::array<std::uint8_t, kHeaderSize> b{};
  b[0] = h.mode;
  putU64(b.data() + 1, h.value);
  return b;
}

Header decodeHeader(std::span<const std::uint8_t, kHeaderSize> b) {
  return Header{b[0], getU64(b.data() + 1)};
}

std::array<std::uint8_t, kPairSize> encodePair(std::uint64_t a, std::uint64_t b) {
  std::array<std::uint8_t, kPairSize> out{};
  putU64(out.data(), a);
  putU64(out.data() + 8, b);
  return out;
}

std::pair<std::uint64_t, std::uint64_t> decodePair(std::span<const std::uint8_t, kPairSize> b) {
  return {getU64(b.data()), getU64(b.data() + 8)};
}

std::array<std::uint8_t, 8> encodeSizedAck(std::uint64_t count) {
  std::array<std::uint8_t, 8> b{};
  putU32(b.data() + 4, static_cast<std::uint32_t>(count & 0xffffffffu));
  return b;
}

std::uint64_t decodeU64(std::span<const std::uint8_t, 8> b) { return getU64(b.data()); }

bool sizedHeaderAccepted(Header h) {
  return (h.mode == kCallerUploads || h.mode == kCallerDownloads) && h.value >= 1 &&
         h.value <= kSizedMaxCount;
}

std::array<std::uint8_t, kFrameHeaderSize> encodeFrameHeader(std::uint32_t len) {
  std::array<std::uint8_t, kFrameHeaderSize> b{};
  putU32(b.data(), len);
  return b;
}

Result<std::uint32_t> decodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> b) {
  std::uint32_t len = getU32(b.data());
  if (len > kMaxFramePayload) {
    return makeError(Errc::kTooLarge,
                     fmt::format("speedtest: frame of {} bytes is over the limit", len));
  }
  return len;
}

std::size_t chunkFor(double bytesPerSecond) {
  double c = bytesPerSecond / 20;
  // Both bounds are applied before the cast, since converting a double that does not fit in size_t
  // is undefined. In between, 2,000,000 bytes/s gives frames of 100,000 bytes, or 50 ms of data.
  if (!(c >= kMinFrameSize)) return kMinFrameSize;  // also NaN
  if (c > kMaxFrameSize) return kMaxFrameSize;
  return static_cast<std::size_t>(c);
}

std::uint64_t toWireMillis(std::chrono::nanoseconds d) {
  // A negative duration becomes 0; cast directly it would wrap to a huge unsigned value.
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

double Measurement::MiBPerSec() const {
  if (bytes == 0 || window.count() <= 0) return 0;
  return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(window).count();
}

SendPlanner::SendPlanner(std::chrono::nanoseconds duration, std::uint64_t byteCap,
                         Clock::time_point start)
    : start_(start),
      deadline_(start + std::chrono::duration_cast<Clock::duration>(duration)),
      cap_(byteCap) {}

std::optional<std::size_t> SendPlanner::next(Clock::time_point now) {
  if (now >= deadline_) return std::nullopt;
  if (cap_ > 0) {
    if (sent_ >= cap_) return std::nullopt;
    // With a cap of 1,000,000 and 999,424 bytes sent, a 16,384-byte frame shrinks to 576.
    if (sent_ + size_ > cap_) size_ = static_cast<std::size_t>(cap_ - sent_);
  }
  if (rate_ > 0) {
    double left = std::chrono::duration<double>(deadline_ - now).count();
    // What the link can still carry before the deadline: 10 ms at 2,000,000 bytes/s leaves 20,000
    // bytes.
    auto budget = static_cast<std::uint64_t>(left * rate_);
    if (budget < size_) size_ = static_cast<std::size_t>(budget);
    if (size_ < kSmallestLastFrame) return std::nullopt;
  }
  return size_;
}

void SendPlanner::sent(std::size_t n, Clock::time_point now) {
  sent_ += n;
  auto elapsed = now - start_;
  if (elapsed > kRateAfter) {
    // An average since the start, not the speed of the last frame, so one slow write shifts it
    // only a little.
    rate_ = static_cast<double>(sent_) / std::chrono::duration<double>(elapsed).count();
    size_ = chunkFor(rate_);
  }
}

std::uint64_t WindowMeter::onData(std::uint64_t len, Clock::time_point now) {
  if (!first_) first_ = now;
  std::uint64_t report = len;
  if (!opened_) {
    // The frame that opens the window is reported but not counted: its bytes arrived before the
    // window began.
    if (now - *first_ >= kWarmUp) opened_ = now;
  } else if (!closed_) {
    counted_ += len;
    // The closing frame is counted, as it arrived within the measured span, which runs to this
    // very moment.
    if (window_.count() > 0 && now - *opened_ >= window_) {
      closed_ = now;
      report = 0;
    }
  } else {
    report = 0;
  }
  total_ += len;
  return report;
}

Measurement WindowMeter::finish(Clock::time_point now) const {
  using std::chrono::nanoseconds;
  if (opened_ && closed_) return {counted_, *closed_ - *opened_};
  if (opened_) return {counted_, now - *opened_};
  // The sender stopped during the warm-up, so all bytes since the first frame are used.
  if (first_) return {total_, now - *first_};
  return {0, nanoseconds{0}};
}

Result<ProbeHeader> decodeProbeHeader(std::span<const std::uint8_t> b, bool v2) {
  // Must come before getU32, which would read past a short span.
  if (b.size() != probeHeaderSize(v2)) {
    return makeError(Errc::kInvalid, "probe header of the wrong size");
  }
  ProbeHeader h{getU32(b.data()), v2 ? getU32(b.data() + 4) : 0};
  if (h.up > kProbeMaxLength || h.down > kProbeMaxLength) {
    return makeError(Errc::kTooLarge, "probe frame too large");
  }
  return h;
}

}  // namespace zv::speedwire
