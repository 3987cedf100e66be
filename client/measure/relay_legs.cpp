/*
 * Measures the throughput to held relays in repeated passes and turns stored results into JSON
 * rows. The task waits, runs a pass, feeds the pass's counts to the schedule and waits again; a
 * kick ends that later wait early and makes the next pass a kicked one. A pass holds the
 * measurement gate for one relay at a time and hands what it finds to its deps. The set of
 * measured relays lives in the task and carries over between passes. The route side meets the task
 * at the kick channel and reads results from the views it is given.
 */
#include "client/measure/relay_legs.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "client/measure/measure_handlers.h"
#include "client/stats/stream_watch.h"
#include "core/asio/sleep.h"
#include "core/proclog/proclog.h"
#include "p2p/speedtest/runner.h"
#include "p2p/speedtest/speed_state.h"

namespace zv::measure {

// The wait is chosen from the old back-off before the back-off moves on. With a back-off of 80 s,
// a pass with nothing measured and one relay skipped returns 20 s, yet the back-off still becomes
// 160 s.
std::chrono::seconds LegSchedule::afterPass(int measured, int skipped) {
  auto wait = measured > 0 ? kAfterResults : backoff_;
  if (skipped > 0 && wait > kSkippedWait) wait = kSkippedWait;
  // Doubling stops once the value has reached 900 s, so 640 becomes 1280 and stays there; the
  // longest empty wait is therefore longer than the wait after results.
  if (measured > 0)
    backoff_ = kFirstBackoff;
  else if (backoff_ < kAfterResults)
    backoff_ *= 2;
  return wait;
}

void LegKick::kick() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  // The signal is set before the notify, so a woken waiter that calls take() finds it. Notifying
  // after the lock is released keeps that waiter from blocking on mu_.
  wake_.notify();
}

bool LegKick::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

namespace {

// Holds the gate from a successful hold until it goes out of scope, so that every way out
// of a measurement (an error, a stalled peer cut off by its limit, the task being
// cancelled or destroyed mid-measurement) frees it.
class GateHold {
 public:
  // Takes over a hold that already succeeded. Building one after a failed hold would release the
  // gate under another holder.
  explicit GateHold(measureGate& g) : gate_(&g) {}
  ~GateHold() { gate_->release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  measureGate* gate_;
};

}  // namespace

libp2p::Task<PassCounts> runLegPass(ContextPtr ctx, RelayLegDeps& deps, measureGate& gate,
                                    std::set<std::string>& measured, bool kicked) {
  PassCounts n;
  // The list is read once and lives for the whole loop, so r stays valid across the awaits; a
  // relay gained meanwhile waits for a later pass.
  for (const auto& r : deps.heldRelays()) {
    if (ctx->cancelled()) co_return n;
    // A relay left out here counts neither as measured nor as skipped, so a pass made up of such
    // relays lengthens the back-off.
    if (measured.contains(r.idText) && !deps.carryingFor(r) && !kicked) continue;
    auto [took, holder] = gate.hold(std::string(kRelayLegLabel));
    if (!took) {
      deps.log(fmt::format("[listener] relay leg {} skipped this round: {} is measuring", r.idText,
                           holder));
      ++n.skipped;
      continue;
    }
    GateHold held(gate);
    // Read before the insert below; afterwards every relay would look seen and a first measurement
    // would run no probes.
    const bool seen = measured.contains(r.idText);
    auto leg = co_await deps.measureOrdinary(r);
    // A failed ordinary leg leaves the relay out of the set, so the next pass tries it again, and
    // its wires are not probed.
    if (!leg) {
      deps.log(
          fmt::format("[listener] relay leg {}: {}", r.idText, proclog::Trunc(leg.error().text)));
      continue;
    }
    deps.setLeg(r, leg->speeds.up, leg->speeds.down);
    const std::string via = legKind(leg->remoteAddr);
    deps.setLegVia(r, via);
    measured.insert(r.idText);
    deps.log(fmt::format("[listener] relay leg {} measured ↑{:.1f} ↓{:.1f} MiB/s", r.idText,
                         leg->speeds.up, leg->speeds.down));
    if (!seen || kicked) {
      for (auto wire : kLegWires) {
        if (wire == via) continue;
        // Leaves just the probes: the ordinary leg is already stored, so the relay still counts as
        // measured. The check at the top of the loop then ends the pass if relays remain.
        if (ctx->cancelled()) break;
        auto p = co_await deps.measureOver(r, wire);
        if (p) {
          deps.log(fmt::format("[listener] relay leg {} over {} measured ↑{:.1f} ↓{:.1f} MiB/s",
                               r.idText, wire, p->up, p->down));
          deps.setLegProbe(r, wire, "", p->up, p->down);
        } else if (isNoWireAddr(p.error())) {
          // Stored with its exact text and without a log line, because legRows compares that text
          // to tell a missing wire from a failed one.
          deps.setLegProbe(r, wire, p.error().text, 0, 0);
        } else {
          auto cut = proclog::Trunc(p.error().text);
          deps.log(fmt::format("[listener] relay leg {} over {}: {}", r.idText, wire, cut));
          deps.setLegProbe(r, wire, cut, 0, 0);
        }
      }
    }
    ++n.measured;
  }
  co_return n;
}

namespace {

class WakeableWaiter : public LegWaiter {
 public:
  libp2p::Task<WaitEnd> wait(ContextPtr ctx, std::chrono::seconds d, LegKick& kick) override {
    // The end is fixed once, so a wake without a pending kick does not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (ctx->cancelled()) co_return WaitEnd::kCancelled;
      // A pending kick is looked for before the time left, so one sent before the wait began, or
      // just as it ran out, still counts as a wake.
      if (kick.take()) co_return WaitEnd::kWoken;
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return WaitEnd::kElapsed;
      // A wake only says "look again": the kick itself is taken above.
      if (co_await kick.wakeup().wait(ctx, left) == WakeEvent::End::kCancelled) {
        co_return WaitEnd::kCancelled;
      }
    }
  }
};

}  // namespace

std::unique_ptr<LegWaiter> wakeableWaiter() { return std::make_unique<WakeableWaiter>(); }

libp2p::Task<void> measureRelayLegs(ContextPtr ctx, RelayLegDeps& deps, measureGate& gate,
                                    LegKick& kick, LegWaiter& waiter) {
  // The first pass waits its full time: a kick before it only makes it a kicked pass.
  LegKick none;
  if (co_await waiter.wait(ctx, LegSchedule::kFirstPass, none) == WaitEnd::kCancelled) co_return;
  std::set<std::string> measured;
  LegSchedule schedule;
  for (;;) {
    // A kick that arrives while the pass runs stays pending; the wait after the pass takes it at
    // once and another, kicked pass follows.
    const bool kicked = kick.take();
    auto n = co_await runLegPass(ctx, deps, gate, measured, kicked);
    if (ctx->cancelled()) co_return;
    const auto wait = schedule.afterPass(n.measured, n.skipped);
    switch (co_await waiter.wait(ctx, wait, kick)) {
      case WaitEnd::kCancelled:
        co_return;
      case WaitEnd::kWoken:
        kick.kick();  // put back: the next pass is a kicked pass
        break;
      case WaitEnd::kElapsed:
        break;
    }
  }
}

libp2p::Task<Result<LegSpeeds>> measureLegOnStream(ContextPtr ctx, libp2p::StreamPtr s,
                                                   std::chrono::nanoseconds limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The watch is what ends a run whose far end goes silent. It exists before the first read or
  // write and outlives the closer, which is destroyed first.
  stats::StreamWatch watch(ex, s, libp2p::Clock::now() + limit, ctx);
  stats::StreamCloser closer(s);
  constexpr std::int64_t kLegBytes = 2 * 1024 * 1024;
  speedtest::State st(kLegBytes);
  speedtest::LogFn log = [](std::string_view line) { proclog::Log(line); };
  std::string label(kRelayLegLabel);
  Status ran;
  if (s->protocol() == kSpeedTestTimed)
    ran = co_await speedtest::RunBidirectionalTimed(st, label, 2s, *s, nullptr, log);
  else
    ran = co_await speedtest::RunBidirectionalTest(st, label, kLegBytes, *s, nullptr, log);
  if (!ran) co_return ran.error();
  auto snap = st.Snapshot();
  co_return LegSpeeds{snap.upload.FinalAvgMib, snap.download.FinalAvgMib};
}

libp2p::Task<Result<OrdinaryLeg>> measureOneRelayLeg(ContextPtr ctx, libp2p::Host& host,
                                                     libp2p::PeerId relay) {
  constexpr auto kLimit = 90s;
  auto child = ctx->child();  // the limit ends with this measurement
  std::vector<std::string> protocols;
  // The order is the preference. The stream reports which protocol was agreed, and
  // measureLegOnStream picks the matching run from that.
  protocols.emplace_back(kSpeedTestTimed);
  protocols.emplace_back(kSpeedTestSized);
  libp2p::NewStreamOptions opts;
  opts.deadline = libp2p::Clock::now() + kLimit;
  auto s = co_await host.newStream(relay, std::move(protocols), opts);
  if (!s) co_return s.error();
  auto conn = (*s)->connection();
  OrdinaryLeg out;
  // With no connection the address is empty. No wire name equals the empty kind, so the pass then
  // probes each wire, and legRows shows no ordinary cell.
  out.remoteAddr = conn ? conn->remoteAddr().toString() : std::string();
  auto speeds = co_await measureLegOnStream(child, *s, kLimit);
  child->cancel();
  if (!speeds) co_return speeds.error();
  out.speeds = *speeds;
  co_return out;
}

bool carryingFor(const libp2p::Host& host, const std::string& relayBase58) {
  for (const auto& c : host.connections()) {
    const std::string a = c->remoteAddr().toString();
    const auto circuit = a.find("/p2p-circuit");
    if (circuit == std::string::npos) continue;
    const auto p2p = a.rfind("/p2p/", circuit);
    if (p2p != std::string::npos && a.substr(p2p + 5, circuit - p2p - 5) == relayBase58)
      return true;
  }
  return false;
}

nlohmann::ordered_json legRows(const std::vector<LegHoldView>& holds) {
  using nlohmann::ordered_json;
  auto unix = [](std::chrono::system_clock::time_point t) -> std::int64_t {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  auto cell = [&](double up, double down, std::chrono::system_clock::time_point at) {
    ordered_json c;
    c["up"] = up;
    c["down"] = down;
    // A time of zero means never stamped, so the field is left out instead of showing 1970.
    if (auto u = unix(at); u != 0) c["at"] = u;
    return c;
  };
  std::vector<const LegHoldView*> order;
  // Pointers are sorted, which leaves the caller's vector in its order and copies no probe maps.
  for (const auto& h : holds) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(), [](const LegHoldView* a, const LegHoldView* b) {
    return a->region != b->region ? a->region < b->region : a->host < b->host;
  });
  ordered_json rows = ordered_json::array();
  for (const auto* h : order) {
    ordered_json wires = ordered_json::object();
    for (auto wire : kLegWires) {
      auto it = h->probes.find(std::string(wire));
      if (it == h->probes.end()) continue;
      const auto& p = it->second;
      const bool failed = !p.err.empty();
      auto c = cell(failed ? 0 : p.up, failed ? 0 : p.down, p.at);
      if (p.err == kErrNoWireAddr)
        c["none"] = true;
      else if (failed)
        c["err"] = p.err;
      wires[std::string(wire)] = std::move(c);
    }
    // The speeds and the wire are stored by separate calls, so a leg is shown only when both are
    // there.
    if (h->legAt != std::chrono::system_clock::time_point{} && !h->legVia.empty()) {
      auto c = cell(h->legUp, h->legDown, h->legAt);
      c["ordinary"] = true;
      // Replaces a probe of the same wire: a tcp probe of 7/7 gives way to an ordinary tcp leg of
      // 3/0, in the same place in the object.
      wires[h->legVia] = std::move(c);
    }
    ordered_json row;
    row["peer"] = h->peer;
    row["host"] = h->host;
    if (!h->region.empty()) row["region"] = h->region;
    row["wires"] = std::move(wires);
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json relayLegsAnswer(const std::vector<LegHoldView>* holds, LegKick* kick,
                                       std::string_view measureParam) {
  nlohmann::ordered_json out;
  if (!holds) {
    out["legs"] = nlohmann::ordered_json::array();
    return out;
  }
  bool measuring = false;
  // The rows come from views taken before the kick, so this answer shows earlier results; new ones
  // need a later request.
  if (measureParam == "1" && kick) {
    kick->kick();
    measuring = true;
  }
  out["legs"] = legRows(*holds);
  out["measuring"] = measuring;
  return out;
}

}  // namespace zv::measure
