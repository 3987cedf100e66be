#include "p2p/speedwire/speedwire.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/text/gofmt.h"

namespace zv::speedwire {
// Named rather than anonymous: the public coroutines below keep one in their frames.
namespace detail {

constexpr std::size_t kReceiveChunk = 1'048'576;

// Bytes read from a stream and not used yet. Every read of a stream is a trip to its
// connection's executor, so a receiver that may read ahead takes whatever has arrived, up to
// kReceiveChunk, and splits frames out of it here; one that may not reads no further than the
// rest of the current frame and the next header. Bytes read ahead belong to the next reader
// of the same inbox.
struct Inbox {
  explicit Inbox(bool readAhead) : ahead(readAhead) {}
  std::size_t size() const { return end - at; }
  // Takes up to out.size() bytes; returns how many.
  std::size_t take(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size());
    std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  }
  // Reads into the (empty) inbox: at most `need` bytes, or as much as fits when reading
  // ahead. 0 at the end of the stream.
  Task<Result<std::size_t>> fill(Stream& s, std::size_t need) {
    if (buf.size() < kReceiveChunk) buf.resize(kReceiveChunk);
    at = end = 0;
    const std::size_t want = ahead ? buf.size() : std::min(need, buf.size());
    auto got = co_await s.readSome(std::span(buf.data(), want));
    if (got) end = *got;
    co_return got;
  }

  const bool ahead;
  std::vector<std::uint8_t> buf;
  std::size_t at = 0, end = 0;  // unread bytes are buf[at, end)
};

}  // namespace detail

namespace {

using detail::Inbox;
using detail::kReceiveChunk;

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::size_t kDiscardChunk = 64 * 1024;

Status fillRandom(std::span<std::uint8_t> buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    return makeError(Errc::kFailed, "secure random source failed");
  }
  return okStatus();
}

// Reads and drops exactly n bytes.
Task<Status> discard(Stream& s, std::uint64_t n) {
  std::vector<std::uint8_t> sink(
      static_cast<std::size_t>(std::min<std::uint64_t>(n, kDiscardChunk)));
  while (n > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
    auto got = co_await s.readSome(std::span(sink.data(), want));
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return makeError(Errc::kClosed, "unexpected end of stream");
    n -= *got;
  }
  co_return okStatus();
}

// A header, or nullopt when the stream ended cleanly before its first byte.
Task<Result<std::optional<Header>>> readHeaderOrEnd(Stream& s, Inbox& in) {
  std::array<std::uint8_t, kHeaderSize> b{};
  std::size_t have = in.take(b);
  if (have == 0) {
    auto got = co_await s.readSome(std::span(b.data(), 1));
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return std::optional<Header>{};
    have = 1;
  }
  if (have < kHeaderSize) {
    auto st = co_await libp2p::readExact(s, std::span(b.data() + have, kHeaderSize - have));
    if (!st) co_return std::move(st).error();
  }
  co_return std::optional<Header>(decodeHeader(b));
}
Task<Result<std::optional<Header>>> readHeaderOrEnd(Stream& s) {
  Inbox none(false);
  co_return co_await readHeaderOrEnd(s, none);
}

// The timed sender writes its frames in batches: headers and payloads of consecutive frames in
// one write (the frames themselves stay as the planner sizes them). A batch carries at most
// kMaxFrameSize payload bytes while the rate is unknown, so the sixteen small first frames cost
// one trip to the connection instead of sixteen; once the rate is known, up to kBatchPayload
// bytes but no more than about 50 ms of data, so a slow link does not run much past the
// deadline on a batch planned at its start.
constexpr std::size_t kBatchPayload = 4 * kMaxFrameSize;
constexpr std::size_t kBatchFrames = kBatchPayload / kMinFrameSize;
constexpr std::size_t kBatchBytes = kBatchPayload + kBatchFrames * kFrameHeaderSize;

std::size_t batchPayloadFor(double bytesPerSecond) {
  const double fiftyMs = bytesPerSecond / 20;
  if (!(fiftyMs > kMaxFrameSize)) return kMaxFrameSize;  // also unknown (0)
  return fiftyMs < kBatchPayload ? static_cast<std::size_t>(fiftyMs) : kBatchPayload;
}

Task<Status> sendLimited(Stream& s, nanoseconds duration, std::uint64_t cap,
                         const Progress& progress) {
  // `random` stays as filled; `batch` is it repeated, with the headers of the current batch
  // written over it and put back from `random` after each write.
  std::vector<std::uint8_t> random(kSendBufferSize);
  if (auto st = fillRandom(random); !st) co_return st;
  std::vector<std::uint8_t> batch(kBatchBytes);
  for (std::size_t o = 0; o < batch.size(); o += random.size()) {
    std::copy_n(random.begin(), std::min(random.size(), batch.size() - o),
                batch.begin() + static_cast<std::ptrdiff_t>(o));
  }
  std::vector<std::size_t> sizes;
  SendPlanner plan(duration, cap, Clock::now());
  for (bool more = true; more;) {
    sizes.clear();
    std::size_t payload = 0, at = 0;
    const std::size_t most = batchPayloadFor(plan.rate());
    while (sizes.size() < kBatchFrames) {
      const auto now = Clock::now();
      auto size = plan.next(now);
      if (!size) {
        more = false;
        break;
      }
      if (!sizes.empty() && payload + *size > most) break;
      const auto h = encodeFrameHeader(static_cast<std::uint32_t>(*size));
      std::copy(h.begin(), h.end(), batch.begin() + static_cast<std::ptrdiff_t>(at));
      at += kFrameHeaderSize + *size;
      payload += *size;
      sizes.push_back(*size);
      plan.sent(*size, now);
    }
    if (sizes.empty()) break;
    auto st = co_await s.write(std::span(batch.data(), at));
    if (!st) co_return st;
    for (std::size_t i = 0, o = 0; i < sizes.size(); o += kFrameHeaderSize + sizes[i], ++i) {
      for (std::size_t k = o; k < o + kFrameHeaderSize; ++k) batch[k] = random[k % random.size()];
      if (progress) progress(sizes[i]);
    }
  }
  co_return co_await s.write(encodeFrameHeader(0));
}

Task<Result<Measurement>> receiveLimited(Stream& s, Inbox& in, std::uint64_t limit,
                                         nanoseconds window, const Progress& progress) {
  WindowMeter meter(window);
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  std::size_t headerHave = 0;  // bytes of the next frame header read so far
  std::uint32_t frame = 0;     // the current data frame's length
  std::uint64_t left = 0;      // bytes of its payload still to read
  auto now = Clock::now();
  for (;;) {
    if (in.size() == 0) {
      auto got = co_await in.fill(s, static_cast<std::size_t>(std::min<std::uint64_t>(
                                         kReceiveChunk, left + (kFrameHeaderSize - headerHave))));
      if (!got) co_return std::move(got).error();
      if (*got == 0) co_return makeError(Errc::kClosed, "unexpected end of stream");
      now = Clock::now();
    }
    if (left > 0) {
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
      in.at += skip;
      left -= skip;
      if (left > 0) continue;
      if (auto report = meter.onData(frame, now); report > 0 && progress) progress(report);
      if (limit > 0 && meter.totalReceived() > limit) {
        co_return makeError(
            Errc::kTooLarge,
            fmt::format("speedtest: the caller sent more than the {} byte limit", limit));
      }
    }
    headerHave += in.take(std::span(header).subspan(headerHave));
    if (headerHave < kFrameHeaderSize) continue;
    headerHave = 0;
    auto len = decodeFrameHeader(header);
    if (!len) co_return std::move(len).error();
    if (*len == 0) co_return meter.finish(now);
    frame = *len;
    left = *len;
  }
}

Task<Result<std::pair<std::uint64_t, std::uint64_t>>> readPair(Stream& s) {
  std::array<std::uint8_t, kPairSize> b{};
  auto st = co_await libp2p::readExact(s, b);
  if (!st) co_return std::move(st).error();
  co_return decodePair(b);
}

Task<Result<std::pair<std::uint64_t, std::uint64_t>>> openTimed(Stream& s, Mode mode,
                                                                nanoseconds duration) {
  auto req = encodeHeader({mode, toWireMillis(duration)});
  if (auto st = co_await s.write(req); !st) co_return std::move(st).error();
  auto agreed = co_await readPair(s);
  if (!agreed) co_return wrap(std::move(agreed).error(), "the far end did not agree a test");
  co_return agreed;
}

}  // namespace

Task<Result<Measurement>> Upload(Stream& s, nanoseconds duration, Progress progress) {
  auto agreed = co_await openTimed(s, kCallerUploads, duration);
  if (!agreed) co_return std::move(agreed).error();
  auto [ms, cap] = *agreed;
  auto st = co_await sendLimited(s, duration_cast<nanoseconds>(milliseconds(ms)), cap, progress);
  if (!st) co_return std::move(st).error();
  auto result = co_await readPair(s);
  if (!result) co_return wrap(std::move(result).error(), "waiting for the far end's count");
  co_return Measurement{result->first, duration_cast<nanoseconds>(microseconds(result->second))};
}

Task<Result<Measurement>> Download(Stream& s, nanoseconds duration, Progress progress,
                                   Reading reading) {
  auto agreed = co_await openTimed(s, kCallerDownloads, duration);
  if (!agreed) co_return std::move(agreed).error();
  Inbox in(reading == Reading::kReadAhead);
  co_return co_await receiveLimited(s, in, 0, duration, progress);
}

Task<Status> Serve(Stream& s, nanoseconds maxDuration, std::uint64_t byteCap, Progress progress) {
  const auto maxMs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, duration_cast<milliseconds>(maxDuration).count()));
  // Serving owns the stream to its end, so it reads ahead: a caller's next request read
  // along with the last frames waits here.
  Inbox in(true);
  for (;;) {
    auto req = co_await readHeaderOrEnd(s, in);
    if (!req) co_return std::move(req).error();
    if (!*req) co_return okStatus();
    const Header h = **req;
    if (h.value == 0) {
      co_return makeError(Errc::kInvalid, fmt::format("speedtest: a duration of {} is not a test",
                                                      text::goDuration(nanoseconds{0})));
    }
    const std::uint64_t agreedMs = std::min(h.value, maxMs);
    const nanoseconds agreed = milliseconds(agreedMs);
    s.setDeadline(Clock::now() + agreed + kServeSlack);
    if (auto st = co_await s.write(encodePair(agreedMs, byteCap)); !st) co_return st;
    if (h.mode == kCallerUploads) {
      auto m = co_await receiveLimited(s, in, byteCap + kMaxFramePayload, agreed, progress);
      if (!m) co_return std::move(m).error();
      auto us = static_cast<std::uint64_t>(duration_cast<microseconds>(m->window).count());
      if (auto st = co_await s.write(encodePair(m->bytes, us)); !st) co_return st;
    } else if (h.mode == kCallerDownloads) {
      if (auto st = co_await sendLimited(s, agreed, byteCap, progress); !st) co_return st;
    } else {
      co_return makeError(Errc::kProtocol, fmt::format("speedtest: unknown mode {}", h.mode));
    }
  }
}

Task<Result<Header>> ReadHeader(Stream& s) {
  auto h = co_await readHeaderOrEnd(s);
  if (!h) co_return std::move(h).error();
  if (!*h) co_return makeError(Errc::kClosed, "end of stream");
  co_return **h;
}

Task<Status> WriteZeros(Stream& s, std::uint64_t n) {
  if (n == 0) co_return okStatus();
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(n, kPieceSize)));
  while (n > 0) {
    auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
    if (auto st = co_await s.write(std::span(zeros.data(), piece)); !st) co_return st;
    n -= piece;
  }
  co_return okStatus();
}

Task<Status> ServeSized(Stream& s, std::function<void(std::uint64_t)> served) {
  for (;;) {
    auto req = co_await readHeaderOrEnd(s);
    if (!req) co_return std::move(req).error();
    if (!*req) co_return okStatus();
    const Header h = **req;
    if (!sizedHeaderAccepted(h)) {
      co_return makeError(Errc::kProtocol,
                          fmt::format("refused header: mode {}, count {}", h.mode, h.value));
    }
    s.setDeadline(Clock::now() + kSizedDeadline);
    if (h.mode == kCallerUploads) {
      if (auto st = co_await discard(s, h.value); !st) co_return st;
      if (auto st = co_await s.write(encodeSizedAck(h.value)); !st) co_return st;
    } else {
      if (auto st = co_await WriteZeros(s, h.value); !st) co_return st;
    }
    if (served) served(h.value);
  }
}

Task<Result<nanoseconds>> runUpload(Stream& s, std::uint64_t count, Progress progress) {
  if (auto st = co_await s.write(encodeHeader({kCallerUploads, count})); !st) {
    co_return std::move(st).error();
  }
  const auto start = Clock::now();
  std::vector<std::uint8_t> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, kPieceSize)));
  for (std::uint64_t left = count; left > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    std::span<std::uint8_t> part(piece.data(), n);
    if (RAND_bytes(part.data(), static_cast<int>(n)) != 1) {
      co_return makeError(Errc::kFailed, "secure random source failed");
    }
    if (auto st = co_await s.write(part); !st) co_return std::move(st).error();
    left -= n;
    if (progress) progress(n);
  }
  std::array<std::uint8_t, 8> ack{};
  if (auto st = co_await libp2p::readExact(s, ack); !st) co_return std::move(st).error();
  if (decodeU64(ack) != count) co_return makeError(Errc::kProtocol, "unexpected upload ack size");
  co_return duration_cast<nanoseconds>(Clock::now() - start);
}

Task<Result<nanoseconds>> runDownload(Stream& s, std::uint64_t count, Progress progress) {
  if (auto st = co_await s.write(encodeHeader({kCallerDownloads, count})); !st) {
    co_return std::move(st).error();
  }
  const auto start = Clock::now();
  std::vector<std::uint8_t> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, kPieceSize)));
  for (std::uint64_t left = count; left > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (auto st = co_await libp2p::readExact(s, std::span(piece.data(), n)); !st) {
      co_return std::move(st).error();
    }
    left -= n;
    if (progress) progress(n);
  }
  co_return duration_cast<nanoseconds>(Clock::now() - start);
}

Task<Status> serveProbeFrame(Stream& s, bool v2, const ProbeHook& hook) {
  std::array<std::uint8_t, 8> raw{};
  std::span<std::uint8_t> header(raw.data(), probeHeaderSize(v2));
  if (auto st = co_await libp2p::readExact(s, header); !st) co_return st;
  auto h = decodeProbeHeader(header, v2);
  if (!h) co_return std::move(h).error();
  if (auto st = co_await discard(s, h->up); !st) co_return st;
  if (auto st = co_await s.write(std::span(raw.data(), 4)); !st) co_return st;
  if (v2 && h->down > 0) {
    if (auto st = co_await WriteZeros(s, h->down); !st) co_return st;
  }
  if (hook && (h->up > 0 || h->down > 0)) hook(h->up, h->down);
  co_return okStatus();
}

Task<Result<ProbeRound>> runProbeFrame(Stream& s, std::span<const std::uint8_t> payload, bool v2) {
  constexpr nanoseconds kFloor = milliseconds(1);
  const std::size_t hs = probeHeaderSize(v2);
  std::array<std::uint8_t, 8> header{};
  std::array<std::uint8_t, 4> ack{};
  ProbeRound r;

  auto t0 = Clock::now();
  if (auto st = co_await s.write(std::span(header.data(), hs)); !st)
    co_return std::move(st).error();
  if (auto st = co_await libp2p::readExact(s, ack); !st) co_return std::move(st).error();
  r.rtt = std::max<nanoseconds>(Clock::now() - t0, kFloor);

  const auto size = static_cast<std::uint32_t>(payload.size());
  r.up = v2 ? size / 2 : size;
  r.down = v2 ? size - r.up : 0;
  auto enc = encodeFrameHeader(r.up);
  std::copy(enc.begin(), enc.end(), header.begin());
  enc = encodeFrameHeader(r.down);
  if (v2) std::copy(enc.begin(), enc.end(), header.begin() + 4);

  t0 = Clock::now();
  if (auto st = co_await s.write(std::span(header.data(), hs)); !st)
    co_return std::move(st).error();
  if (r.up > 0) {
    if (auto st = co_await s.write(payload.first(r.up)); !st) co_return std::move(st).error();
  }
  if (auto st = co_await libp2p::readExact(s, ack); !st) co_return std::move(st).error();
  nanoseconds e = Clock::now() - t0;
  r.upTime = std::max(e > r.rtt ? e - r.rtt : e, kFloor);

  if (r.down > 0) {
    t0 = Clock::now();
    if (auto st = co_await discard(s, r.down); !st) co_return std::move(st).error();
    r.downTime = std::max<nanoseconds>(Clock::now() - t0, kFloor);
  }
  co_return r;
}

}  // namespace zv::speedwire
