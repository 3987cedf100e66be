/*
 * Runs an upload and then a download over one libp2p stream and reports progress to the state, the
 * log and a refresh hook. RunDialerPathTest is the dialing side's way in: it finds the peer,
 * pauses the path's probes, opens the stream and lets the stream's protocol choose a timed or a
 * fixed-size run. Both kinds of run set a stream deadline and describe the connection first, then
 * begin, transfer and finish each stage in turn. A failed upload ends the run before the download,
 * and the error is wrapped with the stage's name.
 */
#include "p2p/speedtest/runner.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/text/gofmt.h"
#include "core/text/units.h"
#include "p2p/base/stream_watch.h"
#include "p2p/speedtest/rate_logger.h"
#include "p2p/speedwire/speedwire.h"

namespace zv::speedtest {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {
constexpr std::string_view kRuntimeUnavailable = "speedtest runtime unavailable";
}  // namespace

std::string StageSummary(std::string_view label, std::string_view stage, std::string_view transport,
                         std::int64_t bytes, nanoseconds elapsed) {
  // Rounding serves the printed duration only: 1,234,567 ns prints as 1 ms, while the rate is
  // worked out from the exact time.
  auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return fmt::format("{} {} [{}] {:.1f} MiB in {} => {}", label, stage, transport,
                     static_cast<double>(bytes) / 1048576.0, text::goDuration(rounded),
                     text::Rate(MiBPerSecond(bytes, elapsed)));
}

bool Timed(const libp2p::Stream& s) { return s.protocol() == kTimedProtocol; }

namespace {

// Describes the stream's connection to the log and keeps its labels in the state.
std::string describeInto(State& st, libp2p::Stream& s, std::string_view label, const LogFn& log) {
  auto d = describeConn(s);
  st.SetTransport(d.transport);
  st.SetRelay(d.relayHop);
  d.logTo(log, label);
  return d.transport;
}

// Each report goes to the stage's progress lines, the state and the refresh, in that order.
speedwire::Progress feed(State& st, rateLogger& lines, const RefreshFn& refresh) {
  // The state and the line writer are captured by reference, so the callback must not outlive the
  // stage that made them. The refresh hook is copied and may be empty.
  return [&st, &lines, refresh](std::uint64_t n) {
    lines.add(static_cast<std::int64_t>(n));
    st.AddProgress(static_cast<std::int64_t>(n));
    if (refresh) refresh();
  };
}

void summary(const LogFn& log, std::string_view label, std::string_view stage,
             std::string_view transport, std::int64_t bytes, nanoseconds elapsed) {
  if (log) log("[speedtest] " + StageSummary(label, stage, transport, bytes, elapsed));
}

}  // namespace

// The state and the stream are references used across suspensions and must outlive the task; the
// label and the hooks are its own copies.
libp2p::Task<Status> RunBidirectionalTimed(State& st, std::string label, nanoseconds duration,
                                           libp2p::Stream& s, RefreshFn refresh, LogFn log) {
  // One deadline covers both stages with 120 s to spare: a duration of 10 s gives 140 s.
  s.setDeadline(libp2p::Clock::now() + 2 * duration + 120s);
  const std::string transport = describeInto(st, s, label, log);

  st.BeginUpload(label, 0);
  st.BeginTimed(duration, 2 * duration);
  rateLogger upLines(log, label, "upload", transport, 0);
  auto up = co_await speedwire::Upload(s, duration, feed(st, upLines, refresh));
  if (!up) co_return wrap(up.error(), "upload");
  st.FinishStage("upload completed");
  // The flag is true for the upload and false for the download. The rate comes from the transfer's
  // own result, not from the progress reports.
  st.SetStageFinal(true, up->MiBPerSec());
  summary(log, label, "upload", transport, static_cast<std::int64_t>(up->bytes), up->window);

  st.BeginStage(label, "download", 0, 0);
  st.BeginTimed(duration, 2 * duration);
  rateLogger downLines(log, label, "download", transport, 0);
  auto down = co_await speedwire::Download(s, duration, feed(st, downLines, refresh));
  if (!down) co_return wrap(down.error(), "download");
  st.FinishStage("download completed");
  st.SetStageFinal(false, down->MiBPerSec());
  summary(log, label, "download", transport, static_cast<std::int64_t>(down->bytes), down->window);
  co_return Status{};
}

libp2p::Task<Status> RunBidirectionalTest(State& st, std::string label, std::int64_t count,
                                          libp2p::Stream& s, RefreshFn refresh, LogFn log) {
  // A size says nothing about how long it takes, so both stages share a fixed 600 s.
  s.setDeadline(libp2p::Clock::now() + 600s);
  const std::string transport = describeInto(st, s, label, log);
  // `count` must not be negative, since the cast would turn it into a huge size.
  const auto n = static_cast<std::uint64_t>(count);

  st.BeginUpload(label, count);
  rateLogger upLines(log, label, "upload", transport, count);
  auto up = co_await speedwire::runUpload(s, n, feed(st, upLines, refresh));
  if (!up) co_return wrap(up.error(), "upload");
  st.FinishStage("upload completed");
  // runUpload returns only the elapsed time, so the summary takes the requested size as the bytes
  // moved.
  summary(log, label, "upload", transport, count, *up);

  st.BeginStage(label, "download", count, count);
  rateLogger downLines(log, label, "download", transport, count);
  auto down = co_await speedwire::runDownload(s, n, feed(st, downLines, refresh));
  if (!down) co_return wrap(down.error(), "download");
  st.FinishStage("download completed");
  summary(log, label, "download", transport, count, *down);
  co_return Status{};
}

libp2p::Task<Result<libp2p::StreamPtr>> openDialerStream(const DialerRuntime& rt, ContextPtr ctx,
                                                         libp2p::Clock::time_point deadline,
                                                         std::string path, libp2p::PeerId peer) {
  if (!rt.openStream) co_return makeError(Errc::kUnsupported, std::string(kRuntimeUnavailable));
  co_return co_await rt.openStream(std::move(ctx), deadline, std::move(path), std::move(peer));
}

namespace {

// Pauses the path's probes for the test and resumes them when it goes out of scope.
class ProbePause {
 public:
  // The runtime is kept by reference and used again in the destructor, so it must outlive this
  // object. The path is a copy.
  ProbePause(const DialerRuntime& rt, std::string path) : rt_(rt), path_(std::move(path)) {
    change(true, "paused");
  }
  // Runs on each way out of the test once the pause exists, also when opening the stream fails.
  ~ProbePause() { change(false, "resumed"); }
  ProbePause(const ProbePause&) = delete;
  ProbePause& operator=(const ProbePause&) = delete;

 private:
  void change(bool pause, std::string_view what) {
    // Without a hook, or when the hook returns false, nothing is logged or refreshed.
    if (!rt_.probePause || !rt_.probePause(path_, pause)) return;
    if (rt_.log) rt_.log(fmt::format("[speedtest] {} probe on path {}", what, path_));
    if (rt_.refresh) rt_.refresh();
  }
  const DialerRuntime& rt_;
  const std::string path_;
};

}  // namespace

libp2p::Task<Status> RunDialerPathTest(ContextPtr ctx, State& st, const DialerRuntime& rt,
                                       std::int64_t countSize, std::string path,
                                       nanoseconds timed) {
  std::optional<libp2p::PeerId> peer;
  if (rt.target) peer = rt.target();
  // Comes before the pause, so an undiscovered peer leaves the probes alone.
  if (!peer) co_return makeError(Errc::kNotFound, "listener not discovered yet");
  ProbePause paused(rt, path);

  // openDialerStream makes the same test, but from there the error would get the "open speedtest
  // stream" prefix below.
  if (!rt.openStream) co_return makeError(Errc::kUnsupported, std::string(kRuntimeUnavailable));
  // The test cancels this context when it ends, so it takes a child and leaves the caller's own
  // context running.
  auto testCtx = ctx ? ctx->child() : Context::root();
  // Set before the stream is opened, so the time spent opening counts towards the limit.
  const auto deadline = libp2p::Clock::now() + kPathTestLimit;
  auto s = co_await openDialerStream(rt, testCtx, deadline, path, *peer);
  if (!s) {
    testCtx->cancel();
    co_return wrap(s.error(), "open speedtest stream");
  }
  const libp2p::StreamPtr stream = *s;
  // Declared before the watch and therefore destroyed after it: the stream is closed only once
  // nothing can reset it on a timeout.
  p2p::StreamCloser closer(stream);
  // The watch gets this coroutine's executor because stop, called below, touches the timer and its
  // flag without a lock.
  p2p::StreamWatch watch(co_await boost::asio::this_coro::executor, stream, deadline, testCtx);
  Status ran;
  // The timed run ignores `countSize`, and the fixed-size run ignores `timed`.
  if (Timed(*stream))
    ran = co_await RunBidirectionalTimed(st, path, timed, *stream, rt.refresh, rt.log);
  else
    ran = co_await RunBidirectionalTest(st, path, countSize, *stream, rt.refresh, rt.log);
  // Must come before the cancel: a watch still registered on testCtx would reset the stream there,
  // before the closer could close it normally.
  watch.stop();
  testCtx->cancel();
  co_return ran;
}

}  // namespace zv::speedtest
