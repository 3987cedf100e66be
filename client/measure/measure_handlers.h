// The answering side of the throughput protocols on the listener host:
//   "/halvik/data/1.0.0", "/halvik/data/1.1.0"   data probe frames, 30 s per frame
//   "/halvik/speedtest/2.0.0"                    timed tests, at most 15 s and 512 MiB each
//   "/halvik/speedtest/1.0.0"                    sized tests, 1 B to 256 MiB each
// Any peer may use them, also over a relayed connection; none needs the authorisation
// handshake. A peer runs one speed test at a time (a second one is closed unanswered), all
// peers together at most measureSlots::kDefaultCap (4; further streams are reset after a
// short wait and a log line says why), and keeps one probe stream (a new one replaces the
// old). A speed-test stream must name its first test within 30 s; after that each test's
// own deadline bounds it. Every frame or test that moved bytes adds to the totals, which the
// totals logger reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "client/measure/measure_gate.h"
#include "libp2p/host/host.h"
#include "p2p/base/handler_table.h"

namespace zv::measure {

inline constexpr std::string_view kDataProtocolV1 = "/halvik/data/1.0.0";
inline constexpr std::string_view kDataProtocolV2 = "/halvik/data/1.1.0";
inline constexpr std::string_view kSpeedTestTimed = "/halvik/speedtest/2.0.0";
inline constexpr std::string_view kSpeedTestSized = "/halvik/speedtest/1.0.0";

struct measureTotals {
  std::atomic<std::uint64_t> totalFrames{0};
  std::atomic<std::uint64_t> totalBytes{0};
};

// Everything the handlers share; must outlive the host's handlers.
struct measureAnswerer {
  measureTotals totals;
  measureSlots speedTests;
  probeStreams probes;
  // How long a new speed-test stream may stay silent before its first request.
  std::chrono::milliseconds firstRequestWait = std::chrono::seconds(30);
};

// The four handler-table rows, in the order data 1.0.0, data 1.1.0, speedtest 2.0.0,
// speedtest 1.0.0; exempt from grants and allowed over limited connections.
std::vector<p2p::StreamRow> measureStreamRows(measureAnswerer& a);
// Installs those rows on a host by themselves (tools and tests).
void registerMeasureHandlers(libp2p::Host& host, measureAnswerer& a);

}  // namespace zv::measure
