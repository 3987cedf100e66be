// Two-way speed tests on one stream: upload first, then download, reported into a State.
//
//   RunBidirectionalTimed  "/halvik/speedtest/2.0.0": each way for a fixed time
//   RunBidirectionalTest   "/halvik/speedtest/1.0.0": a fixed byte count each way
//
// Both set a deadline on the stream that bounds the whole run, describe the stream's
// connection to the log, and write one summary line per stage. They neither complete nor
// fail the state: the caller does, from the returned error ("upload: ..." or
// "download: ..."). The log function may be empty (nothing is written).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "libp2p/net/stream.h"
#include "p2p/speedtest/speed_state.h"

namespace zv::speedtest {

using LogFn = std::function<void(std::string_view line)>;
using RefreshFn = std::function<void()>;

inline constexpr std::string_view kTimedProtocol = "/halvik/speedtest/2.0.0";
inline constexpr std::string_view kSizedProtocol = "/halvik/speedtest/1.0.0";

// Transport read from an address text: "QUIC/UDP", "WebTransport/UDP", "UDP", "TCP", "other".
std::string transportFromAddr(std::string_view addr);
// The relay hop of a remote address: the text before the first "/p2p-circuit", or "".
std::string relayHopOf(std::string_view addr);
// "<label> <stage> [<transport>] <MiB> MiB in <elapsed> => <rate>".
std::string StageSummary(std::string_view label, std::string_view stage, std::string_view transport,
                         std::int64_t bytes, std::chrono::nanoseconds elapsed);

libp2p::Task<Status> RunBidirectionalTimed(State& st, std::string label,
                                           std::chrono::nanoseconds duration, libp2p::Stream& s,
                                           RefreshFn refresh, LogFn log);
libp2p::Task<Status> RunBidirectionalTest(State& st, std::string label, std::int64_t count,
                                          libp2p::Stream& s, RefreshFn refresh, LogFn log);

}  // namespace zv::speedtest
