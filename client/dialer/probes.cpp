// Probe streams: each path keeps one data-probe stream open toward the aimed listener and
// measures round trip and throughput in short rounds, in slots of a 10 s wall-clock cycle
// with a phase per path; an idle path (no other stream on its connections) is probed at
// most every 600 s.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "client/dialer/dialer_app.h"
#include "client/dialer/path_names.h"
#include "client/measure/measure_handlers.h"
#include "core/asio/sleep.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"
#include "p2p/base/p2p.h"
#include "p2p/speedwire/speedwire.h"

namespace zv::dialer {

namespace {

using namespace std::chrono_literals;

constexpr auto kSlotCycle = 10s;
// Six phases of about 1.667 s fill the 10 s cycle; the last one, index 5, starts at 8.333 s.
constexpr std::int64_t kPhaseStep = 1666666666;    // ns between the paths' phases
constexpr std::int64_t kSlotStep = 416666666;      // ns between the slots of one path
// Stays below kPhaseStep, so a path's latest slot still comes before the next path's phase. For
// index 5 it falls at 8.333 + 1.25 = 9.583 s, inside the cycle.
constexpr std::int64_t kSlotStepMax = 1250000000;  // ns
// Equal to kProbeSmallest, which keeps the size in runStream fixed: it starts at its ceiling, and
// nextProbeSize either returns it unchanged or clamps it back to that ceiling.
constexpr std::int64_t kProbeLargest = 16384;
constexpr std::int64_t kProbeSmallest = 16384;
constexpr auto kIdleProbeEvery = 600s;
constexpr auto kOpenLimit = 20s;
constexpr auto kNotReadyWait = 500ms;
constexpr auto kOpenFailedWait = 5s;
constexpr auto kBrokenWait = 3s;
constexpr auto kPausePoll = 200ms;
constexpr double kMiB = 1048576.0;

// The position in kOrder sets a path's phase, so reordering the table moves the probes. A name
// outside it gets 0 and shares the phase of relay-tcp.
int phaseIndex(std::string_view name) {
  static constexpr std::string_view kOrder[] = {"relay-tcp", "relay-udp", "relay-wss",
                                                "nat",       "nat-wss",   "lan"};
  for (int i = 0; i < 6; ++i) {
    if (kOrder[i] == name) return i;
  }
  return 0;
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

double rate(std::uint64_t bytes, std::chrono::nanoseconds t) {
  // Zero stands for "not measured": rateText prints it as "-" and runStream then uses its default
  // deadline. The test also keeps a zero time out of the division.
  if (bytes == 0 || t <= std::chrono::nanoseconds(0)) return 0;
  return static_cast<double>(bytes) / kMiB / seconds(t);
}

// "0 B", "512 B", "16.0 KiB", "1.5 MiB", "2.00 GiB".
std::string dataSize(std::int64_t n) {
  if (n <= 0) return "0 B";
  if (n < 1024) return fmt::format("{} B", n);
  const double v = static_cast<double>(n);
  if (n < (1 << 20)) return fmt::format("{:.1f} KiB", v / 1024);
  if (n < (1 << 30)) return fmt::format("{:.1f} MiB", v / kMiB);
  return fmt::format("{:.2f} GiB", v / (kMiB * 1024));
}

// "-", "512 KiB/s", "1.50 MiB/s".
std::string rateText(double mib) {
  if (mib <= 0) return "-";
  if (mib < 1) return fmt::format("{:.0f} KiB/s", mib * 1024);
  return fmt::format("{:.2f} MiB/s", mib);
}

std::string ms(std::chrono::nanoseconds d) {
  return text::goDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// Whether the host's connections to the peer carry a stream other than the probe stream.
bool channelBusy(const libp2p::Host& host, const libp2p::PeerId& peer,
                 const libp2p::StreamPtr& probe) {
  // Without a probe stream there is nothing to exclude, so one stream on an open connection is
  // enough to count as busy.
  auto probeConn = probe ? probe->connection() : nullptr;
  for (const auto& c : host.connectionsToPeer(peer)) {
    if (c->isClosed()) continue;
    for (auto id : c->streamIds()) {
      // Stream ids are unique only within one connection, so the connection has to match as well
      // before a stream is taken for the probe.
      if (!probe || c != probeConn || id != probe->id()) return true;
    }
  }
  return false;
}

}  // namespace

std::chrono::nanoseconds probePhaseOffset(std::string_view pathName, int slot) {
  std::int64_t ns = phaseIndex(pathName) * kPhaseStep;
  // Slot 0 sits on the phase itself, slot 1 lies 0.417 s later and slot 2 0.833 s; from slot 4 on
  // the cap applies, so those slots share one instant.
  if (slot >= 1) ns += std::min<std::int64_t>(slot * kSlotStep, kSlotStepMax);
  return std::chrono::nanoseconds(ns);
}

// Works from the wall clock alone, so separate processes with agreeing clocks get the same slots.
// The result is above zero and at most one cycle.
std::chrono::nanoseconds nextProbeSlotDelay(std::string_view pathName, int slot, WallTime now) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto cycle = std::chrono::nanoseconds(kSlotCycle);
  auto at = since - since % cycle + probePhaseOffset(pathName, slot);
  // A slot that is now or already past moves one cycle on; once is enough because phase and slot
  // together stay below 10 s. Returning 0 for "now" would let the caller's loop probe twice in one
  // slot.
  if (at <= since) at += cycle;
  return at - since;
}

// Scales the size so that a round at the same speed would take 3 s, but leaves it alone between
// 1.5 s and 6 s so that small changes in speed do not move it. For example, 65536 bytes in 1 s
// give 196608.
std::int64_t nextProbeSize(std::int64_t size, std::chrono::nanoseconds round,
                           std::int64_t largest) {
  if (size <= 0 || round <= std::chrono::nanoseconds(0)) return size;
  if (round >= 1500ms && round <= 6s) return size;
  auto next = static_cast<std::int64_t>(static_cast<double>(size) * 3 / seconds(round));
  next = std::max(next, kProbeSmallest);
  // The ceiling is applied last and wins over the floor: with largest = 4096 the result is 4096,
  // though the floor is 16384.
  return std::min(next, largest);
}

// Runs until ctx ends: wait for a ready listener, open a stream, probe once at once, then once per
// slot. An error or a change of listener resets the stream and starts over from the top.
libp2p::Task<void> dialerApp::runStream(ContextPtr ctx, pathChannel* p,
                                        std::shared_ptr<streamStat> st) {
  // The configured size can only lower the ceiling; zero, negative or larger values give
  // kProbeLargest.
  const std::int64_t largest =
      cfg_.probeSize >= 1 && cfg_.probeSize < kProbeLargest ? cfg_.probeSize : kProbeLargest;
  // Sized for the ceiling, which size never exceeds, so the span that a round sends stays inside
  // the buffer.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(largest));
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::fill(buf.begin(), buf.end(), std::uint8_t{0x5a});
  }
  std::int64_t size = largest;
  double lastRate = 0;
  const libp2p::HostPtr& host = p->host();
  const bool relay = isRelayPath(p->name());

  auto fail = [&](const Error& err) {
    st->set([&](streamStat::Fields& f) {
      f.state = "error";
      ++f.fails;
      f.lastErr = cut(err.text);
    });
  };
  // Waits while the path's probes are paused; false when the task is to end.
  auto pauseWait = [&]() -> libp2p::Task<bool> {
    bool paused = false;
    while (p->isProbePaused()) {
      // The state is written on the first turn only, not again at each 200 ms poll.
      if (!paused) st->set([](streamStat::Fields& f) { f.state = "paused"; });
      paused = true;
      if (!co_await sleepCtx(ctx, kPausePoll)) co_return false;
    }
    if (paused) {
      st->set([](streamStat::Fields& f) {
        // An error recorded earlier is not hidden behind "active" when the pause ends.
        if (f.lastErr.empty()) f.state = "active";
      });
    }
    co_return true;
  };

  for (;;) {
    if (ctx->cancelled()) co_return;
    auto listener = currentListener();
    if (!listener || !pathStreamReady(*p, listener->id)) {
      st->set([](streamStat::Fields& f) { f.state = "waiting"; });
      if (!co_await sleepCtx(ctx, kNotReadyWait)) co_return;
      continue;
    }
    libp2p::NewStreamOptions opts;
    opts.deadline = libp2p::Clock::now() + kOpenLimit;
    // Only relay paths accept a limited connection, the kind libp2p uses for relayed circuits with
    // limits.
    opts.allowLimited = relay;
    // V2 is offered first; the protocol agreed on decides below whether rounds measure both
    // directions or only up.
    std::vector<std::string> protocols{std::string(measure::kDataProtocolV2),
                                       std::string(measure::kDataProtocolV1)};
    auto opened = co_await host->newStream(listener->id, std::move(protocols), opts);
    if (!opened) {
      fail(opened.error());
      proclog::Logf("[dialer] path {}: connected to {} but the probe stream will not open: {}",
                    p->name(), shortPeer(listener->id.toBase58()), cut(opened.error().text));
      p->setNote("connected, but no stream: " + cut(opened.error().text));
      if (!co_await sleepCtx(ctx, kOpenFailedWait)) co_return;
      continue;
    }
    libp2p::StreamPtr s = p2p::countPeerStream(*opened, p->name(), deps_.countBytes);
    const bool v2 = s->protocol() == measure::kDataProtocolV2;
    st->set([&](streamStat::Fields& f) {
      f.state = "active";
      f.lastErr.clear();
      f.okAt = clock_.now();
      f.bidi = v2;
      if (!v2) f.lastDownSpeed = 0;
    });
    auto conn = s->connection();
    const std::string remote = conn ? conn->remoteAddr().toString() : "";
    // Only a QUIC address counts as udp, so WebSocket paths are logged as tcp, as is a stream
    // without a connection.
    const std::string transport = remote.find("/quic") != std::string::npos ? "udp" : "tcp";
    proclog::Logf("[dialer] stream {} opened over {} ({}, {})", st->id(), remote,
                  conn ? p2p::ConnKind(*conn) : "direct", v2 ? "up+down" : "up-only");

    // One probe round; the error when it failed.
    auto round = [&]() -> libp2p::Task<Status> {
      double deadline = 25;
      if (lastRate > 0) {
        // Allows four times the expected sending time, within 25 to 120 s. For 16384 bytes at
        // 0.001 MiB/s that is 4 x 15.6 = 62.5 s; before the first measurement it stays at 25 s.
        deadline = std::clamp(4 * (static_cast<double>(size) / kMiB / lastRate), 25.0, 120.0);
      }
      s->setDeadline(libp2p::Clock::now() + std::chrono::duration_cast<libp2p::Clock::duration>(
                                                std::chrono::duration<double>(deadline)));
      auto r = co_await speedwire::runProbeFrame(
          *s, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(size)), v2);
      if (!r) co_return r.error();
      const double up = rate(r->up, r->upTime), down = rate(r->down, r->downTime);
      const auto roundLen = r->upTime + r->rtt + r->downTime;
      // Takes bytes both ways over the whole round, round trip included, so it is lower than the
      // up and down rates shown in the stats.
      lastRate = rate(static_cast<std::uint64_t>(r->up) + r->down, roundLen);
      size = nextProbeSize(size, roundLen, largest);
      std::uint64_t rounds = 0;
      st->set([&](streamStat::Fields& f) {
        // Copied out so that the log line after the update carries this round's number.
        rounds = ++f.rounds;
        f.okAt = clock_.now();
        f.lastRTT = r->rtt;
        f.lastSpeed = up;
        f.lastDownSpeed = down;
        f.total += static_cast<std::uint64_t>(r->up) + r->down;
      });
      if (v2) {
        proclog::Logf(
            "[probe] path={}/{} stream={} round={} rtt={} up={}/{}={} down={}/{}={} next={}",
            p->name(), transport, st->id(), rounds, ms(r->rtt), dataSize(r->up), ms(r->upTime),
            rateText(up), dataSize(r->down), ms(r->downTime), rateText(down), dataSize(size));
      } else {
        proclog::Logf(
            "[probe] path={}/{} stream={} round={} rtt={} size={}/{}={} next={} (up-only)",
            p->name(), transport, st->id(), rounds, ms(r->rtt), dataSize(r->up), ms(r->upTime),
            rateText(up), dataSize(size));
      }
      co_return Status{};
    };

    if (!co_await pauseWait()) {
      s->reset();
      co_return;
    }
    // The first round does not wait for a slot, so a stream that opens but cannot carry data is
    // found right away.
    if (auto warm = co_await round(); !warm) {
      s->reset();
      fail(warm.error());
      proclog::Logf("[dialer] stream {} warm-up probe failed: {} (reopening)", st->id(),
                    warm.error().text);
    } else {
      auto lastProbe = clock_.steadyNow();
      bool moved = false;
      std::optional<Error> broken;
      for (;;) {
        if (!co_await sleepCtx(ctx, nextProbeSlotDelay(p->name(), st->slot(), clock_.now()))) {
          s->reset();
          co_return;
        }
        auto now = currentListener();
        // The listener may have changed during the sleep; probing on would measure a machine that
        // is no longer the current one.
        if (!now || now->id != listener->id) {
          moved = true;
          break;
        }
        if (!co_await pauseWait()) {
          s->reset();
          co_return;
        }
        // An idle path skips this slot without touching lastProbe, so the 600 s run from the last
        // round that succeeded. A busy path is probed in each slot.
        if (!channelBusy(*host, listener->id, s) &&
            clock_.steadyNow() - lastProbe < kIdleProbeEvery) {
          continue;
        }
        if (auto r = co_await round(); !r) {
          broken = r.error();
          break;
        }
        lastProbe = clock_.steadyNow();
      }
      s->reset();
      if (moved) {
        // The figures belong to the previous listener and would otherwise be shown for the new one
        // until its first round.
        st->set([](streamStat::Fields& f) {
          f.state = "waiting";
          f.lastRTT = std::chrono::nanoseconds(0);
          f.lastSpeed = f.lastDownSpeed = 0;
        });
        proclog::Logf(
            "[dialer] stream {}: the conversation moved off {}; reopening against the machine on "
            "screen",
            st->id(), shortPeer(listener->id.toBase58()));
        // Goes straight back to the top without the wait for broken streams, since nothing failed.
        continue;
      }
      // The inner loop breaks only with moved or broken set, so broken holds a value here.
      fail(*broken);
      proclog::Logf("[dialer] stream {} broken: {} (reopening)", st->id(), broken->text);
    }
    // The old speed says little about the next stream, so its first round gets the default
    // deadline again.
    lastRate = 0;
    if (!co_await sleepCtx(ctx, kBrokenWait)) co_return;
  }
}

}  // namespace zv::dialer
