// Both sides of the throughput protocols over one libp2p stream (layouts in wire.h).
//
//   Upload / Download     caller side of "/halvik/speedtest/2.0.0" (timed)
//   Serve                 answering side of 2.0.0, every test on the stream
//   ServeSized            answering side of "/halvik/speedtest/1.0.0", every test on the stream
//   runUpload/runDownload caller side of 1.0.0
//   serveProbeFrame       answering side of one "/halvik/data/1.x.0" frame
//   runProbeFrame         caller side of one probe round
//
// Every operation runs on the calling coroutine and is the stream's only reader and writer
// while it runs. Progress functions may be empty; they run on the calling coroutine. A failed
// operation leaves the stream at an undefined position: the caller closes or resets it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/base/result.h"
#include "libp2p/net/stream.h"
#include "p2p/speedwire/wire.h"

namespace zv::speedwire {

using libp2p::Stream;
using libp2p::Task;
using Progress = std::function<void(std::uint64_t bytes)>;

// How a Download reads the stream. kExact reads no further than the end frame: what the far
// end sends after it stays on the stream for the next reader. kReadAhead takes whatever has
// arrived in each read, which on a fast link saves most of the trips to the connection, and
// drops what came after the end frame: for a caller that reads nothing more from the stream.
enum class Reading { kExact, kReadAhead };

// 2.0.0, caller side. Upload sends for the agreed time and returns the far end's count;
// Download receives and measures here.
Task<Result<Measurement>> Upload(Stream& s, std::chrono::nanoseconds duration, Progress progress);
Task<Result<Measurement>> Download(Stream& s, std::chrono::nanoseconds duration, Progress progress,
                                   Reading reading = Reading::kExact);

// 2.0.0, answering side: serves tests until the caller ends the stream between tests (ok)
// or something fails (the error).
Task<Status> Serve(Stream& s, std::chrono::nanoseconds maxDuration, std::uint64_t byteCap,
                   Progress progress);

// Reads one 9-byte header. A clean end of stream before its first byte is kClosed
// "end of stream".
Task<Result<Header>> ReadHeader(Stream& s);
// Writes n zero bytes in writes of at most kPieceSize.
Task<Status> WriteZeros(Stream& s, std::uint64_t n);

// 1.0.0, answering side: serves headers until one is refused, the stream ends or fails.
// `served` is called with each request's count after it was answered. Returns how the
// loop ended (ok for a clean end or a refused header).
Task<Status> ServeSized(Stream& s, std::function<void(std::uint64_t)> served);

// 1.0.0, caller side: the time from the end of the header to the acknowledgement (upload)
// or to the last byte (download).
Task<Result<std::chrono::nanoseconds>> runUpload(Stream& s, std::uint64_t count, Progress progress);
Task<Result<std::chrono::nanoseconds>> runDownload(Stream& s, std::uint64_t count,
                                                   Progress progress);

// Data probe, answering side: one frame. The hook gets the up and down lengths of a frame
// that carries bytes (not of a latency probe).
using ProbeHook = std::function<void(std::uint32_t up, std::uint32_t down)>;
Task<Status> serveProbeFrame(Stream& s, bool v2, const ProbeHook& hook);

// Data probe, caller side: one round (latency frame, then the payload split up/down).
struct ProbeRound {
  std::uint32_t up = 0, down = 0;
  std::chrono::nanoseconds rtt{0}, upTime{0}, downTime{0};
};
Task<Result<ProbeRound>> runProbeFrame(Stream& s, std::span<const std::uint8_t> payload, bool v2);

}  // namespace zv::speedwire
