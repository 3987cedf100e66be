// Two-way speed tests on one stream: upload first, then download, reported into a State.
//
//   RunBidirectionalTimed  "/halvik/speedtest/2.0.0": each way for a fixed time
//   RunBidirectionalTest   "/halvik/speedtest/1.0.0": a fixed byte count each way
//   RunDialerPathTest      one outbound path of the dialer: finds the aimed peer, pauses
//                          the path's probes, opens the stream through the dialer and runs
//                          whichever of the two the stream agreed on
//
// Each run describes the stream's connection to the log, writes a progress line at most every
// 2 s and one summary line per stage, and bounds itself (a deadline on the stream; the path
// test also resets its stream when its context ends). They neither complete nor fail the
// state: the caller does, from the returned error ("upload: ..." or "download: ..."). Log
// and refresh functions may be empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/net/stream.h"
#include "p2p/speedtest/conn_detail.h"
#include "p2p/speedtest/speed_state.h"

namespace zv::speedtest {

using RefreshFn = std::function<void()>;

inline constexpr std::string_view kTimedProtocol = "/halvik/speedtest/2.0.0";
inline constexpr std::string_view kSizedProtocol = "/halvik/speedtest/1.0.0";

// "<label> <stage> [<transport>] <MiB> MiB in <elapsed> => <rate>", the rate as text::Rate.
std::string StageSummary(std::string_view label, std::string_view stage, std::string_view transport,
                         std::int64_t bytes, std::chrono::nanoseconds elapsed);

// Whether the stream agreed on the timed protocol.
bool Timed(const libp2p::Stream& s);

libp2p::Task<Status> RunBidirectionalTimed(State& st, std::string label,
                                           std::chrono::nanoseconds duration, libp2p::Stream& s,
                                           RefreshFn refresh, LogFn log);
libp2p::Task<Status> RunBidirectionalTest(State& st, std::string label, std::int64_t count,
                                          libp2p::Stream& s, RefreshFn refresh, LogFn log);

// What a path test needs from the dialer. Every member may be empty.
struct DialerRuntime {
  // The peer the dialer is aimed at, when there is one.
  std::function<std::optional<libp2p::PeerId>()> target;
  // Opens a speed-test stream on the named path toward the peer (the timed protocol first);
  // gives up when ctx ends or the deadline passes.
  std::function<libp2p::Task<Result<libp2p::StreamPtr>>(
      ContextPtr ctx, libp2p::Clock::time_point deadline, std::string path, libp2p::PeerId peer)>
      openStream;
  // Pauses (true) or resumes (false) the path's probes; true when that changed something.
  std::function<bool(std::string_view path, bool pause)> probePause;
  RefreshFn refresh;
  LogFn log;
};

// The longest a path test may take, whatever its caller's context allows.
inline constexpr std::chrono::seconds kPathTestLimit{600};

// The stream of a path test. Errors: "speedtest runtime unavailable" without an opener; the
// opener's error otherwise.
libp2p::Task<Result<libp2p::StreamPtr>> openDialerStream(const DialerRuntime& rt, ContextPtr ctx,
                                                         libp2p::Clock::time_point deadline,
                                                         std::string path, libp2p::PeerId peer);

// One path test. Errors: "listener not discovered yet" (no target), "speedtest runtime
// unavailable", "open speedtest stream: ...", then those of the run. The stream is reset when
// ctx ends or 600 s have passed, and closed on every way out; the path's probes are paused
// for the test and resumed on every way out.
libp2p::Task<Status> RunDialerPathTest(ContextPtr ctx, State& st, const DialerRuntime& rt,
                                       std::int64_t countSize, std::string path,
                                       std::chrono::nanoseconds timed);

}  // namespace zv::speedtest
