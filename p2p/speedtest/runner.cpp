#include "p2p/speedtest/runner.h"

#include <fmt/format.h>

#include "core/text/gofmt.h"
#include "libp2p/net/connection.h"
#include "p2p/speedwire/speedwire.h"

namespace zv::speedtest {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::string transportFromAddr(std::string_view a) {
  auto has = [&](std::string_view x) { return a.find(x) != std::string_view::npos; };
  if (has("/quic")) return "QUIC/UDP";
  if (has("/webtransport")) return "WebTransport/UDP";
  if (has("/udp")) return "UDP";
  if (has("/tcp")) return "TCP";
  return "other";
}

std::string relayHopOf(std::string_view a) {
  auto at = a.find("/p2p-circuit");
  return at == std::string_view::npos ? std::string() : std::string(a.substr(0, at));
}

std::string StageSummary(std::string_view label, std::string_view stage, std::string_view transport,
                         std::int64_t bytes, nanoseconds elapsed) {
  auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return fmt::format("{} {} [{}] {:.1f} MiB in {} => {:.2f} MiB/s", label, stage, transport,
                     static_cast<double>(bytes) / 1048576.0, text::goDuration(rounded),
                     MiBPerSecond(bytes, elapsed));
}

namespace {

struct ConnInfo {
  std::string transport, relay;
};

// Describes the stream's connection to the log and returns the labels the state keeps.
ConnInfo describe(libp2p::Stream& s, std::string_view label, const LogFn& log) {
  auto c = s.connection();
  if (!c) return {"other (direct)", ""};
  const std::string remote = c->remoteAddr().toString();
  ConnInfo ci;
  ci.relay = relayHopOf(remote);
  ci.transport = transportFromAddr(remote) + (ci.relay.empty() ? " (direct)" : " (via relay)");
  if (log) {
    log(fmt::format("[speedtest] {}: transport {}", label, ci.transport));
    log(fmt::format("[speedtest] {}:   remote     {}", label, remote));
    log(fmt::format("[speedtest] {}:   local      {}", label, c->localAddr().toString()));
    log(ci.relay.empty() ? fmt::format("[speedtest] {}:   relay hop  none (direct to peer)", label)
                         : fmt::format("[speedtest] {}:   relay hop  {}", label, ci.relay));
  }
  return ci;
}

speedwire::Progress feed(State& st, const RefreshFn& refresh) {
  return [&st, refresh](std::uint64_t n) {
    st.AddProgress(static_cast<std::int64_t>(n));
    if (refresh) refresh();
  };
}

}  // namespace

libp2p::Task<Status> RunBidirectionalTimed(State& st, std::string label, nanoseconds duration,
                                           libp2p::Stream& s, RefreshFn refresh, LogFn log) {
  s.setDeadline(libp2p::Clock::now() + 2 * duration + 120s);
  auto ci = describe(s, label, log);
  st.SetTransport(ci.transport);
  st.SetRelay(ci.relay);

  st.BeginUpload(label, 0);
  st.BeginTimed(duration, 2 * duration);
  auto up = co_await speedwire::Upload(s, duration, feed(st, refresh));
  if (!up) co_return wrap(up.error(), "upload");
  st.FinishStage("upload completed");
  st.SetStageFinal(true, up->MiBPerSec());
  if (log)
    log("[speedtest] " + StageSummary(label, "upload", ci.transport,
                                      static_cast<std::int64_t>(up->bytes), up->window));

  st.BeginStage(label, "download", 0, 0);
  st.BeginTimed(duration, 2 * duration);
  auto down = co_await speedwire::Download(s, duration, feed(st, refresh));
  if (!down) co_return wrap(down.error(), "download");
  st.FinishStage("download completed");
  st.SetStageFinal(false, down->MiBPerSec());
  if (log)
    log("[speedtest] " + StageSummary(label, "download", ci.transport,
                                      static_cast<std::int64_t>(down->bytes), down->window));
  co_return Status{};
}

libp2p::Task<Status> RunBidirectionalTest(State& st, std::string label, std::int64_t count,
                                          libp2p::Stream& s, RefreshFn refresh, LogFn log) {
  s.setDeadline(libp2p::Clock::now() + 600s);
  auto ci = describe(s, label, log);
  st.SetTransport(ci.transport);
  st.SetRelay(ci.relay);
  const auto n = static_cast<std::uint64_t>(count);

  st.BeginUpload(label, count);
  auto up = co_await speedwire::runUpload(s, n, feed(st, refresh));
  if (!up) co_return wrap(up.error(), "upload");
  st.FinishStage("upload completed");
  if (log) log("[speedtest] " + StageSummary(label, "upload", ci.transport, count, *up));

  st.BeginStage(label, "download", count, count);
  auto down = co_await speedwire::runDownload(s, n, feed(st, refresh));
  if (!down) co_return wrap(down.error(), "download");
  st.FinishStage("download completed");
  if (log) log("[speedtest] " + StageSummary(label, "download", ci.transport, count, *down));
  co_return Status{};
}

}  // namespace zv::speedtest
