/*
 * Runs an up-then-down speed test toward a peer as a background task and keeps a record that
 * callers can poll meanwhile. start claims the running flag and the gate, resets the record and
 * spawns the task. The task dials a fresh stream for each direction, writes phase, rates and byte
 * count under the shared lock, and gives gate and flag back when it ends.
 */
#include "client/measure/peer_speedtest.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/proclog/proclog.h"
#include "core/text/space.h"
#include "libp2p/multiaddr/multiaddr.h"
#include "libp2p/net/connection.h"
#include "p2p/base/stream_watch.h"
#include "p2p/speedwire/speedwire.h"

namespace zv::measure {

namespace {

// The only protocol offered when dialling: a peer that lacks it fails the dial, with no fallback
// to sized tests.
constexpr std::string_view kTimedProtocol = "/halvik/speedtest/2.0.0";
constexpr std::string_view kOutOfTime = "the test ran out of time";

// Keeps the last ten characters for log lines. The length check stops size() - 10 from wrapping
// around on shorter text.
std::string shortPeer(std::string_view peer) {
  return std::string(peer.size() > 10 ? peer.substr(peer.size() - 10) : peer);
}

}  // namespace

// Peer, phase, up, down and moved are written on every call; the other keys are left out when
// empty or zero, so readers must accept their absence.
json::Json toJson(const zvSpeedRun& r) {
  json::Json j = {{"peer", r.Peer}, {"phase", r.Phase}, {"up", r.Up}, {"down", r.Down}};
  if (!r.PeerName.empty()) j["peer_name"] = r.PeerName;
  if (!r.Kind.empty()) j["kind"] = r.Kind;
  if (!r.Relay.empty()) j["relay"] = r.Relay;
  if (!r.Channel.empty()) j["channel"] = r.Channel;
  if (!r.Err.empty()) j["err"] = r.Err;
  if (r.Started != 0) j["started"] = r.Started;
  j["moved"] = r.Moved;
  return j;
}

// Parses only the text before "/p2p-circuit" and takes the peer id found there:
// ".../p2p/R/p2p-circuit/p2p/T" gives {"relayed", "R"}. If that part does not parse or holds no
// id, the address is still relayed, with an empty relay.
std::pair<std::string, std::string> kindAndRelayOf(std::string_view remoteAddr) {
  const auto at = remoteAddr.find("/p2p-circuit");
  if (at == std::string_view::npos) return {"direct", ""};
  std::string relay;
  if (auto hop = libp2p::Multiaddr::parse(remoteAddr.substr(0, at)); hop) {
    if (auto id = hop->peerId()) relay = id->toBase58();
  }
  return {"relayed", relay};
}

struct zvSpeedState::Shared {
  explicit Shared(PeerSpeedDeps d) : deps(std::move(d)) {}

  void log(const std::string& line) const {
    if (deps.log) deps.log(line);
  }
  // Runs one edit of the record under mu. The mutex is not recursive, so f must not call change,
  // snapshot or anything else that locks it.
  template <typename F>
  void change(F&& f) {
    std::lock_guard lock(mu);
    f(run);
  }

  PeerSpeedDeps deps;
  mutable std::mutex mu;
  zvSpeedRun run;        // guarded by mu
  bool running = false;  // guarded by mu
};

namespace {

// One direction: the rate in MiB/s, or the error that ended it.
using S = zvSpeedState::Shared;

libp2p::Task<Result<double>> runDirection(S& s, ContextPtr ctx, libp2p::PeerId peer,
                                          std::string direction,
                                          libp2p::Clock::time_point deadline) {
  std::vector<std::string> protocols{std::string(kTimedProtocol)};
  auto dialed = co_await s.deps.dial(ctx, peer, direction, std::move(protocols), deadline);
  if (!dialed) co_return std::move(dialed).error();
  const libp2p::StreamPtr stream = dialed->stream;
  p2p::StreamCloser closer(stream);
  // The measuring calls below get no deadline of their own; this watch bounds them by resetting
  // the stream at the deadline or on cancellation.
  p2p::StreamWatch watch(co_await boost::asio::this_coro::executor, stream, deadline, ctx);
  const auto conn = stream->connection();
  const auto kindRelay = kindAndRelayOf(conn ? conn->remoteAddr().toString() : "");
  // Each direction may travel another road, so these fields are overwritten and the byte count
  // restarts; a finished record describes the down stream.
  s.change([&](zvSpeedRun& run) {
    run.Channel = dialed->channel;
    run.Kind = kindRelay.first;
    run.Relay = kindRelay.second;
    run.Moved = 0;
  });
  // The count is added up, so n has to be the bytes since the previous call and not a running
  // total.
  auto progress = [&s](std::uint64_t n) {
    s.change([n](zvSpeedRun& run) { run.Moved += static_cast<std::int64_t>(n); });
  };
  Result<speedwire::Measurement> measured = makeError(std::string(kOutOfTime));
  if (direction == "up")
    measured = co_await speedwire::Upload(*stream, s.deps.direction, progress);
  else
    measured = co_await speedwire::Download(*stream, s.deps.direction, progress,
                                            speedwire::Reading::kReadAhead);
  watch.stop();
  // A reset by the watch reaches the measuring call as an ordinary stream error. Checking the
  // context and the clock turns it into the timeout text, also when the cause was cancellation.
  if (!measured) {
    // The watch reset the stream: the test's time is up.
    if (ctx->cancelled() || libp2p::Clock::now() >= deadline)
      co_return makeError(Errc::kTimeout, std::string(kOutOfTime));
    co_return std::move(measured).error();
  }
  co_return measured->MiBPerSec();
}

// Holding s by value keeps the shared state alive for the whole coroutine, so Release and
// runDirection can use plain references to it.
libp2p::Task<void> runPeerSpeedtest(std::shared_ptr<S> s, ContextPtr ctx, libp2p::PeerId peer,
                                    std::string peerText) {
  // Whatever way the test ends, the gate and the running flag are given back.
  struct Release {
    S& s;
    ContextPtr ctx;
    ~Release() {
      ctx->cancel();
      // The gate goes back before the flag clears. In the other order a start could pass the
      // running check and still be refused by this test's own hold on the gate.
      s.deps.gate.release();
      std::lock_guard lock(s.mu);
      s.running = false;
    }
  } release{*s, ctx};

  // One deadline covers the address lookup, both dials and both directions. With the defaults, 12
  // s of measuring leaves 36 s of the 48 for everything else, and a slow first half shortens the
  // second.
  const auto deadline = libp2p::Clock::now() + s->deps.limit;
  if (s->deps.ensureAddrs) {
    // A failure here shows in the dial that follows.
    (void)co_await s->deps.ensureAddrs(ctx, peer, deadline);
  }
  s->change([](zvSpeedRun& run) { run.Phase = "up"; });
  auto up = co_await runDirection(*s, ctx, peer, "up", deadline);
  if (!up) {
    s->change([&](zvSpeedRun& run) {
      run.Phase = "error";
      run.Err = proclog::Trunc("sending: " + up.error().text);
    });
    co_return;
  }
  // Rate and phase change in one edit, so a snapshot that shows "down" already has the up rate.
  s->change([&](zvSpeedRun& run) {
    run.Up = *up;
    run.Phase = "down";
  });
  auto down = co_await runDirection(*s, ctx, peer, "down", deadline);
  if (!down) {
    // Up keeps its measured rate here, so a run that fails halfway still reports its first half.
    s->change([&](zvSpeedRun& run) {
      run.Phase = "error";
      run.Err = proclog::Trunc("receiving: " + down.error().text);
    });
    co_return;
  }
  // "done" becomes visible shortly before the gate and the flag are given back; callers that want
  // to start again should wait for running() to turn false.
  s->change([&](zvSpeedRun& run) {
    run.Down = *down;
    run.Phase = "done";
  });
  s->log(fmt::format("[speedtest] {}: {:.1f} MiB/s up, {:.1f} MiB/s down", shortPeer(peerText), *up,
                     *down));
}

}  // namespace

zvSpeedState::zvSpeedState(PeerSpeedDeps deps)
    : s_(std::make_shared<Shared>(std::move(deps))),
      tasks_(s_->deps.tasks.executor(), s_->deps.tasks.context()) {}

zvSpeedState::~zvSpeedState() {
  // A test in flight ends on the cancellation (its stream is reset) and gives the gate back.
  tasks_.stop("peer speed test stopping");
  // The gate and the clock are held by reference, so the destructor must not return while the test
  // could still touch them.
  tasks_.join();
}

json::Json zvSpeedState::start(const libp2p::PeerId& peer, std::string_view peerName) {
  const std::string peerText = peer.toBase58();
  zvSpeedRun started;
  {
    // One lock spans the running check, the gate and the reset, so two callers cannot both get
    // through. A refusal returns before the reset and leaves the previous record readable.
    std::lock_guard lock(s_->mu);
    if (s_->running) return {{"error", "a speed test is already running"}};
    auto [held, holder] = s_->deps.gate.hold(std::string(kGateName));
    if (!held) {
      return {{"error", fmt::format("something else is measuring right now ({}); try again in a "
                                    "moment",
                                    holder)}};
    }
    s_->running = true;
    s_->run = zvSpeedRun{};
    s_->run.Peer = peerText;
    s_->run.PeerName = std::string(text::trimAsciiSpace(peerName));
    s_->run.Phase = "up";
    s_->run.Started =
        std::chrono::duration_cast<std::chrono::seconds>(s_->deps.clock.now().time_since_epoch())
            .count();
    // Copied before the task exists, so the answer shows the run at its start however fast the
    // task moves on.
    started = s_->run;
  }
  // A child context lets Release cancel this run alone, while stopping the group still reaches it.
  auto ctx = tasks_.context()->child();
  if (!tasks_.spawn("peer speed test", runPeerSpeedtest(s_, ctx, peer, peerText))) {
    // Stopping: the task never starts, so nothing else gives the gate back.
    s_->deps.gate.release();
    std::lock_guard lock(s_->mu);
    s_->running = false;
    s_->run.Phase = "error";
    s_->run.Err = "the program is stopping";
    return {{"error", "the program is stopping"}};
  }
  return toJson(started);
}

zvSpeedRun zvSpeedState::snapshot() const {
  std::lock_guard lock(s_->mu);
  return s_->run;
}

bool zvSpeedState::running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

}  // namespace zv::measure
