/*
 * Answers a request to measure one channel toward the focused peer, either with the rate kept for
 * the same connection or by spawning a background measurement. start does its checks inside
 * withEngine, claims running_ and then the gate, and spawns measure, whose scope guard gives both
 * back. A result travels through the shared speed-test state: measure completes the path there,
 * puts the matching history entry on the path and then has the engine remember it. A failure's
 * text goes to notes_, which notes reports and the next success clears.
 */
#include "client/channels/channel_speed.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/channels/channel_engine.h"
#include "client/dialer/path_names.h"
#include "core/asio/sleep.h"
#include "core/proclog/proclog.h"
#include "core/text/space.h"
#include "p2p/speedtest/runner.h"

namespace zv::channels {

using json::Json;

namespace {

// "1h2m3s", "4m5s", "6s".
std::string hms(std::int64_t s) {
  // Each remainder feeds the next smaller unit: 3725 gives 3725 / 3600 = 1, 125 / 60 = 2 and 3725
  // % 60 = 5, so "1h2m5s". Zero parts stay, so 3600 is "1h0m0s".
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string cut(std::string_view s) {
  if (s.size() <= 160) return std::string(s);
  return std::string(s.substr(0, 160)) + "...";
}

// The byte count of a path that answers only the sized protocol.
std::int64_t countSizeOf(std::string_view path) {
  if (path == "lan") return 10 * 1048576;
  if (path == "nat" || path == "nat-wss") return 5 * 1048576;
  return 2 * 1048576;
}

}  // namespace

void zvChanSpeedNotes::note(const std::string& path, std::string text) {
  std::lock_guard lock(mu_);
  // An empty text removes the entry, so the empty string from get can only mean that no failure is
  // kept. measure relies on this to clear the note after a success.
  if (text.empty()) {
    notes_.erase(path);
  } else {
    notes_[path] = std::move(text);
  }
}

std::string zvChanSpeedNotes::get(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = notes_.find(path);
  return it == notes_.end() ? std::string() : it->second;
}

void applyMeasuredToChannel(zarvaneChannels& engine, const speedtest::State& state,
                            std::string_view pathName) {
  auto& app = engine.dialer();
  auto* path = app.path(pathName);
  if (!path) return;
  const std::string listener = app.currentListenerIDString();
  const std::string leg(text::trimSpace(app.relayLegOf(pathName)));
  for (const auto& r : state.History()) {
    if (r.Path != pathName) continue;
    // The peers are compared only when both are known; with no current listener, or an entry
    // without a peer, the path and relay leg decide alone.
    if (!listener.empty() && !r.Peer.empty() && r.Peer != listener) continue;
    if (text::trimSpace(r.Relay) != leg) continue;
    if (r.UpMib > 0 || r.DownMib > 0) path->setMeasured(r.UpMib, r.DownMib);
    // The first matching entry ends the search even when both its rates are zero, so an older
    // result never stands in for it.
    return;
  }
}

// The measurements get a group of their own on the given group's executor and context, so the
// destructor can stop and join just these tasks.
zvChanSpeed::zvChanSpeed(ChanSpeedDeps deps)
    : d_(std::move(deps)),
      tasks_(std::make_unique<TaskGroup>(d_.tasks->executor(), d_.tasks->context(),
                                         [](std::string_view l) { proclog::Log(l); })) {}

zvChanSpeed::~zvChanSpeed() {
  // measure uses running_, notes_ and d_ through this, so its tasks must have ended before the
  // members are destroyed. stop comes first so that join does not wait out a whole test.
  tasks_->stop("channel speed test closing");
  tasks_->join();
}

Json zvChanSpeed::notes() {
  Json out = Json::object();
  d_.withEngine([&](zarvaneChannels* e) {
    if (!e) return;
    // Only the engine's present paths are looked up: a note for a path it no longer has is not
    // reported, and without an engine the object stays empty.
    for (const auto& name : e->dialer().pathNames()) {
      if (auto t = notes_.get(name); !t.empty()) out[name] = t;
    }
  });
  return {{"notes", std::move(out)}};
}

Json zvChanSpeed::start(std::string_view peerIn, std::string_view pathIn,
                        std::string_view peerName) {
  Json answer;
  d_.withEngine([&](zarvaneChannels* e) {
    if (!e || !d_.state) {
      answer = {{"error", "no channel engine is running"}};
      return;
    }
    const std::string peerText(text::trimSpace(peerIn));
    auto id = libp2p::PeerId::parse(peerText);
    if (!id) {
      answer = {{"error", "that machine id is not readable"}};
      return;
    }
    // The parsed id is written back as Base58, so the comparison with the focused peer and the
    // later uses of peer rest on one spelling.
    const std::string peer = id->toBase58();
    if (peer != e->focused()) {
      answer = {{"error", "the channels are aimed at another conversation"}};
      return;
    }
    const std::string path(text::trimSpace(pathIn));
    auto* p = e->dialer().path(path);
    if (!p) {
      answer = {{"error", "unknown channel: " + path}};
      return;
    }
    // This comes before the busy checks and claims neither running_ nor the gate, so a kept rate
    // is answered even while another test runs.
    if (auto kept = e->keepLastChannelRate(peer, path)) {
      // The floor of zero covers a clock that was set back after the note was taken.
      const std::int64_t ago = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(e->clock().now() - kept->At).count());
      proclog::Logf(
          "[speedtest] {}: same connection to {} as when it was measured ({} ago); keeping "
          "{:.1f}/{:.1f} MiB/s",
          path, dialer::shortPeer(peer), hms(ago), kept->Up, kept->Down);
      answer = {{"kept", true}, {"path", path}, {"ago", ago}};
      return;
    }
    if (d_.peerTestRunning && d_.peerTestRunning()) {
      answer = {{"error", "a speed test is already running"}};
      return;
    }
    bool expected = false;
    // The test and the claim are one atomic step, so of two simultaneous calls just one goes on.
    // From here until measure is spawned, a return must give running_ back.
    if (!running_.compare_exchange_strong(expected, true)) {
      answer = {{"error", "a channel measurement is already running"}};
      return;
    }
    if (d_.hold) {
      auto [held, holder] = d_.hold("channel:" + path);
      if (!held) {
        running_ = false;
        answer = {{"error", "a channel measurement is already running (" + holder + ")"}};
        return;
      }
    }
    d_.state->SetPeer(peer, std::string(text::trimSpace(peerName)));
    // The length is chosen before the path's rate is cleared below. The condition reads as (no
    // rate or remembered) ? 2 s : 5 s: a live 3.0/0.0 gives 5 s, while 0/0 or a remembered 3.0/2.0
    // gives 2 s.
    const auto [up, down] = e->dialer().channelSpeed(path);
    const auto each =
        (up <= 0 && down <= 0) || e->channelRemembered(path) ? kFirstMeasure : kMeasureAgain;
    // Clearing precedes seeding because the rate book's seeding leaves a path alone that already
    // shows a rate above zero.
    e->dialer().clearOneMeasured(path);
    if (e->seedRememberedChannel(peer, path)) {
      const auto [su, sd] = e->dialer().channelSpeed(path);
      proclog::Logf(
          "[speedtest] {}: showing last time's {:.1f}/{:.1f} MiB/s for {} while it is "
          "re-measured (same address)",
          path, su, sd, dialer::shortPeer(peer));
    }
    // From here the guard in measure gives back running_ and the gate.
    tasks_->spawn("channel speed test", measure(peer, path, each));
    answer = {{"started", true}, {"path", path}, {"seconds", each.count()}};
  });
  return answer;
}

libp2p::Task<void> zvChanSpeed::measure(std::string peer, std::string path,
                                        std::chrono::seconds each) {
  // Runs on each way out of the coroutine. The gate is released before running_ is cleared; the
  // other way round, a new start could claim running_ and still be refused by the gate this test
  // holds.
  struct Done {
    zvChanSpeed* self;
    ~Done() {
      if (self->d_.release) self->d_.release();
      self->running_ = false;
    }
  } done{this};
  // A child context lets the limit or the end of the test cancel this measurement without
  // cancelling the whole group.
  ContextPtr ctx = tasks_->context()->child();
  // A test that hangs ends after 50 s (the runner resets its stream when ctx ends).
  tasks_->spawn("channel speed test limit", [](ContextPtr c) -> libp2p::Task<void> {
    // The context arrives as a parameter because a coroutine keeps its parameters in its frame,
    // whereas captures would die with the temporary lambda.
    if (co_await sleepCtx(c, kChannelTestLimit)) c->cancel("the channel measurement took too long");
  }(ctx));
  // This error stands when withEngine hands over no engine, so that case takes the ordinary
  // failure path below.
  Status result = makeError("no channel engine is running");
  // The engine is held for the measurement; a stopping engine ends it through the context.
  zarvaneChannels* engine = nullptr;
  d_.withEngine([&](zarvaneChannels* e) { engine = e; });
  if (engine) {
    auto& app = engine->dialer();
    speedtest::DialerRuntime rt;
    rt.target = [&app]() -> std::optional<libp2p::PeerId> {
      auto l = app.currentListener();
      if (!l) return std::nullopt;
      return l->id;
    };
    rt.openStream = [&app](ContextPtr c, libp2p::Clock::time_point, std::string pathName,
                           libp2p::PeerId to) {
      return app.openPathStream(
          std::move(c), std::move(pathName), std::move(to), "halvik-relay-speedtest",
          {std::string(speedtest::kTimedProtocol), std::string(speedtest::kSizedProtocol)});
    };
    rt.probePause = [&app](std::string_view name, bool pause) {
      return app.setPathProbePaused(name, pause);
    };
    rt.log = [](std::string_view l) { proclog::Log(l); };
    result =
        co_await speedtest::RunDialerPathTest(ctx, *d_.state, rt, countSizeOf(path), path, each);
  }
  if (!result) {
    // Both outcomes cancel the context, which also wakes the limit task instead of leaving it
    // asleep for the rest of its 50 s.
    ctx->cancel("the channel measurement ended");
    const std::string why = cut(result.error().text);
    proclog::Logf("[speedtest] {} auto-measure to {} failed: {}", path, dialer::shortPeer(peer),
                  result.error().text);
    d_.state->Fail(path, why);
    notes_.note(path, why);
    co_return;
  }
  ctx->cancel("the channel measurement ended");
  // The order matters: applyMeasuredToChannel searches the state's history, so the path is
  // completed there first, and the engine is told to remember the rate only once it is on the
  // path.
  d_.state->Complete(path);
  d_.withEngine([&](zarvaneChannels* e) {
    if (!e) return;
    applyMeasuredToChannel(*e, *d_.state, path);
    e->rememberChannelRate(peer, path);
  });
  notes_.note(path, "");
  proclog::Logf("[speedtest] {} measured on connect to {} ({} each way)", path,
                dialer::shortPeer(peer), hms(each.count()));
}

}  // namespace zv::channels
