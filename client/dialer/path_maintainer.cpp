// Path maintenance: one maintainer per path keeps its host connected to the aimed listener,
// the nat path works toward a direct connection, its pre-warm connects it to the signal early,
// and the authorisation warm-up proves this machine's identity over the active paths.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "client/access/auth_handshake_dialer.h"
#include "client/dialer/dialer_app.h"
#include "client/dialer/path_names.h"
#include "core/asio/sleep.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"
#include "libp2p/multiaddr/address_class.h"
#include "p2p/base/p2p.h"

namespace zv::dialer {

namespace {

using namespace std::chrono_literals;
using libp2p::PeerId;

// Time between closing a relayed connection and the pass that dials it again.
constexpr auto kAfterRepunch = 300ms;
constexpr auto kPrewarmPoll = 100ms;
constexpr auto kPrewarmConnectedPoll = 250ms;
constexpr auto kPrewarmDialLimit = 8s;
constexpr auto kPrewarmRetry = 1s;
// The warm-up looks for a ready path for 60 s at 250 ms steps, about 240 looks, before it gives up
// until the next listener wake.
constexpr auto kWarmWindow = 60s;
constexpr auto kWarmPoll = 250ms;
constexpr auto kWarmRemaining = 30s;
constexpr auto kOpenLimit = 20s;

// A connection to the peer that does not run through a relay.
bool directConnTo(const libp2p::Host& host, const PeerId& peer) {
  for (const auto& c : host.connectionsToPeer(peer)) {
    if (!c->isClosed() && !p2p::IsRelayConn(*c)) return true;
  }
  return false;
}

// A connection to the peer whose remote address is neither loopback nor private.
bool hasRemoteConn(const libp2p::Host& host, const PeerId& peer) {
  // Used for the signal: a connection over loopback or a private network cannot show this host its
  // public address, so it does not count as a step toward hole punching.
  for (const auto& c : host.connectionsToPeer(peer)) {
    const auto& a = c->remoteAddr();
    if (!c->isClosed() && !libp2p::multiaddr::isLoopback(a) && !libp2p::multiaddr::isPrivate(a)) {
      return true;
    }
  }
  return false;
}

// The host lists this protocol once it is able to hole punch, so its presence serves as the
// readiness test for the gate, the pre-warm and the re-punch.
bool hostSpeaksDCUtR(const libp2p::Host& host) {
  auto protos = host.protocols();
  return std::find(protos.begin(), protos.end(), kDCUtRProtocol) != protos.end();
}

std::string upper(std::string s) {
  // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// "addr (relayed) | addr (direct)", or "not connected".
std::string connList(const libp2p::Host& host, const PeerId& peer) {
  std::string out;
  for (const auto& c : host.connectionsToPeer(peer)) {
    if (c->isClosed()) continue;
    if (!out.empty()) out += " | ";
    out += fmt::format("{} ({})", c->remoteAddr().toString(), p2p::ConnKind(*c));
  }
  return out.empty() ? "not connected" : out;
}

}  // namespace

// Being connected is enough for the relay paths. For nat, lan and nat-wss a relayed connection
// does not count, so a nat path still waiting for its punch is connected but not ready.
bool dialerApp::pathStreamReady(const pathChannel& p, const PeerId& listener) const {
  const auto& host = *p.host();
  if (!p2p::ConnectedTo(host, listener)) return false;
  if (p.name() == "nat" || p.name() == "lan" || p.name() == "nat-wss") {
    return directConnTo(host, listener);
  }
  return true;
}

// Keeps the order of paths_, so front() is the first ready path in that order. The result is empty
// when no listener is aimed at.
std::vector<pathChannel*> dialerApp::activePaths() const {
  std::vector<pathChannel*> out;
  auto listener = currentListener();
  if (!listener) return out;
  for (const auto& p : paths_) {
    if (pathStreamReady(*p, listener->id)) out.push_back(p.get());
  }
  return out;
}

// Holds back the first dial while hole punching is about to become possible. As soon as one
// condition fails the gate is cleared, so a later episode gets the full limit again; if the limit
// runs out first, the gate stays open and the path dials anyway.
bool dialerApp::waitingToPunch(pathChannel& p) const {
  auto signal = signalState_.Snapshot().info;
  if (p.name() == "nat" && !hostSpeaksDCUtR(*p.host()) && signal &&
      hasRemoteConn(*p.host(), signal->id)) {
    return p.holdPunchGate(kPunchGateLimit);
  }
  p.clearPunchGate();
  return false;
}

libp2p::Task<void> dialerApp::maintainPath(ContextPtr ctx, pathChannel* p) {
  // The wake is taken before the pass reads the current listener. Taken afterwards, a change made
  // in between would be missed and the pass would sleep its full wait.
  for (;;) {
    auto wake = listenerWakeChan();
    co_await maintainPass(ctx, p, wake);
    if (ctx->cancelled()) co_return;
  }
}

// One pass; it ends with its own wait (cut short by `wake`).
libp2p::Task<void> dialerApp::maintainPass(ContextPtr ctx, pathChannel* p, ContextPtr wake) {
  const libp2p::HostPtr& host = p->host();
  auto listener = currentListener();
  if (!listener) {
    p->setNote(signalState_.Snapshot().info ? "waiting for listener from registry"
                                            : "waiting for signal discovery");
    co_await waitPathCycle(ctx, kNoListenerWait, wake);
    co_return;
  }
  const PeerId id = listener->id;
  const std::string idText = id.toBase58();
  const bool nat = p->name() == "nat";
  if (nat && !p2p::ConnectedTo(*host, id) && waitingToPunch(*p)) {
    p->setNote("getting ready to hole punch");
    co_await waitPathCycle(ctx, kPunchGatePoll, wake);
    co_return;
  }
  // Both run before the connection test, so if either drops the connection, this same pass dials
  // again.
  enforceRelayPin(*p, id);
  enforceRelayPreference(*p, *listener);

  if (!p2p::ConnectedTo(*host, id)) {
    std::vector<libp2p::Multiaddr> addrs;
    if (deps_.addrs.dialAddrs) addrs = deps_.addrs.dialAddrs(p->name(), *listener);
    if (isRelayPath(p->name())) {
      addrs = filterCircuits(addrs, relays_.relays().pinnedRelay());
      // takeMove empties the pending move, so it steers one attempt. If no address runs through
      // that relay the whole list is kept, and if the dial fails the next pass is back to the
      // whole list.
      if (auto move = p->takeMove(); !move.empty()) {
        if (auto via = filterCircuits(addrs, move); !via.empty()) addrs = std::move(via);
      }
      addrs = relays_.orderCircuitsByScore(idText, addrs);
    }
    if (addrs.empty()) {
      p->setNote("no suitable addresses for this path");
      wakeLookup();
      co_await waitPathCycle(ctx, kPathPassEvery, wake);
      co_return;
    }
    // Addresses stored by earlier passes are dropped first, so the dial does not fall back on ones
    // that this pass filtered out.
    host->peerStore().clearAddrs(id);
    auto c = co_await host->connect(id, addrs, libp2p::Clock::now() + kConnectLimit);
    if (!c) {
      p->setNote("connect failed: " + cut(c.error().text));
      co_await waitPathCycle(ctx, kPathPassEvery, wake);
      co_return;
    }
    if (auto relay = liveRelayOfPath(*p, id); !relay.empty()) {
      proclog::Logf("[dialer] path {} is relayed through {} via {}", p->name(),
                    relays_.relayLabel(relay), relayLegAddr(*p, id));
    }
    proclog::Logf("[dialer] path {} connected to listener via {}", p->name(),
                  p2p::ConnAddrs(*host, id));
  }

  if (nat) {
    // Resets both schedules on each pass that finds a direct connection, so losing it later begins
    // with a fresh burst of punches and a fresh 15 s delay.
    if (directConnTo(*host, id)) {
      p->noteDirectPunch(idText);
    } else {
      // A true result is recorded at once, so a direct dial that fails also waits 600 s for its
      // next turn. The relayed connection stays up meanwhile; forceDirect asks for a second one
      // beside it.
      if (p->shouldTryDirectDial(idText)) {
        std::vector<libp2p::Multiaddr> direct;
        if (deps_.addrs.directAddrs) direct = deps_.addrs.directAddrs(*listener);
        // A named value: g++ 12 destroys a temporary made inside a co_await call twice.
        libp2p::ConnectOptions forced{.forceDirect = true, .reason = "halvik-nat"};
        auto st = co_await p2p::ConnectTCPFirst(*host, id, std::move(direct),
                                                libp2p::Clock::now() + kDirectDialLimit,
                                                std::move(forced));
        if (!st) {
          proclog::Logf("[dialer] path nat: no reachable port ({}); leaving it to the hole punch",
                        cut(st.error().text));
        } else {
          proclog::Logf("[dialer] path nat: direct connection established via {}",
                        p2p::ConnAddrs(*host, id));
        }
      }
      // Tested again because the dial above may have succeeded, or a hole punch may have landed
      // while it ran.
      if (!directConnTo(*host, id)) {
        const bool speaks = hostSpeaksDCUtR(*host);
        // shouldRepunch comes last because a true result uses up one attempt of the burst. With a
        // connection 1 s old, connSettled is false, evaluation stops there, and the punch that may
        // still be running is neither cut off nor counted.
        if (speaks && p->connSettled(id) && p->shouldRepunch(idText)) {
          proclog::Log(
              "[dialer] path nat: still relayed; reconnecting to ask for another hole punch");
          p->setNote("re-triggering hole punch");
          // The backoff is cleared before closing, since the next pass redials about 300 ms later
          // and must not be held off by an earlier failed dial. That pass finds no connection and
          // connects through the relay again, which gives the stack a new chance to punch.
          host->clearDialBackoff(id);
          host->closePeer(id);
          co_await waitPathCycle(ctx, kAfterRepunch, wake);
          co_return;
        }
        p->setNote(p->repunchNote(idText));
        co_await waitPathCycle(ctx, speaks ? kPathPassEvery : kNoListenerWait, wake);
        co_return;
      }
    }
  }
  p->setNote(connList(*host, id));
  co_await waitPathCycle(ctx, kPathPassEvery, wake);
}

// Runs until the host can hole punch, the window ends or ctx is cancelled. It connects to the
// signal because a peer on a public address can report back the address it sees this host under.
libp2p::Task<void> dialerApp::prewarmPunchPath(ContextPtr ctx, pathChannel* p) {
  if (p->name() != "nat") co_return;
  const libp2p::HostPtr& host = p->host();
  std::optional<SteadyTime> deadline;
  bool dialed = false;
  while (!hostSpeaksDCUtR(*host)) {
    if (deadline && clock_.steadyNow() >= *deadline) {
      proclog::Logf(
          "[dialer] path nat: still no public address {} after reaching the signal; leaving the "
          "punch to the reconnect path",
          text::goDuration(kPrewarmWindow));
      co_return;
    }
    auto signal = signalState_.Snapshot().info;
    if (!signal) {
      if (!co_await sleepCtx(ctx, kPrewarmPoll)) co_return;
      continue;
    }
    // The window opens when the signal is first known, so slow discovery costs nothing: a signal
    // found after 40 s still gets the full window. It is tested between steps, so a dial under way
    // can run past it by up to 8 s.
    if (!deadline) deadline = clock_.steadyNow() + kPrewarmWindow;
    // Already connected, so there is nothing to dial; the loop just waits for the protocol to
    // appear.
    if (p2p::ConnectedTo(*host, signal->id)) {
      if (!co_await sleepCtx(ctx, kPrewarmConnectedPoll)) co_return;
      continue;
    }
    auto pub = p2p::PublicAddrs(signal->addrs);
    if (pub.empty()) {
      if (!co_await sleepCtx(ctx, kPrewarmPoll)) co_return;
      continue;
    }
    if (!dialed) {
      proclog::Log(
          "[dialer] path nat: connecting to the signal early so hole punching is ready before "
          "the first listener");
    }
    dialed = true;
    host->clearDialBackoff(signal->id);
    auto c = co_await host->connect(signal->id, std::move(pub),
                                    libp2p::Clock::now() + kPrewarmDialLimit);
    if (!c) {
      proclog::Logf("[dialer] path nat: pre-warm dial to the signal failed ({}); retrying",
                    cut(c.error().text));
      if (!co_await sleepCtx(ctx, kPrewarmRetry)) co_return;
    } else if (!co_await sleepCtx(ctx, kPrewarmPoll)) {
      co_return;
    }
  }
  // Silent when this task dialed nothing, as when the host could hole punch from the start.
  if (dialed) proclog::Log("[dialer] path nat: ready to hole punch before connecting");
}

libp2p::Task<void> dialerApp::warmAuthLoop(ContextPtr ctx) {
  for (;;) {
    auto wake = listenerWakeChan();
    co_await warmAuthOnce(ctx);
    // The year stands for no time limit: the sleep is meant to end when the listener wake is
    // cancelled, which starts the next warm-up.
    co_await sleepCtx(wake, std::chrono::hours(24 * 365));
    if (ctx->cancelled()) co_return;
  }
}

libp2p::Task<void> dialerApp::warmAuthOnce(ContextPtr ctx) {
  if (!deps_.auth || !deps_.auth->hasIdentity()) co_return;
  const auto until = clock_.steadyNow() + kWarmWindow;
  std::optional<PeerAddrs> listener;
  std::vector<pathChannel*> active;
  for (;;) {
    listener = currentListener();
    active = activePaths();
    // Both are needed: the listener names whom to sign in to, and a non-empty list makes the
    // active.front() calls below valid.
    if (listener && !active.empty()) break;
    if (clock_.steadyNow() >= until) co_return;
    if (!co_await sleepCtx(ctx, kWarmPoll)) co_return;
  }
  // The handshake signs as this machine (and may carry an invite): it goes only to the
  // listener the user picked, never to one the lookup aimed at on its own.
  if (listener->id.toBase58() != preferredListenerID()) {
    proclog::Logf(
        "[dialer] {} was picked from the signal's list, not by you; no sign-in to it ahead of "
        "time",
        shortPeer(listener->id.toBase58()));
    co_return;
  }
  auto st = co_await deps_.auth->ensureAuthed(ctx, authPath(*active.front()), listener->id);
  // A failed sign-in is dropped without a log line; openPathStream asks for authorisation again
  // when a stream needs it.
  if (!st) co_return;
  proclog::Logf("[dialer] authorised on {} ahead of the first transfer", active.front()->name());
  co_await warmRemainingPaths(ctx, listener->id);
}

libp2p::Task<void> dialerApp::warmRemainingPaths(ContextPtr ctx, PeerId listener) {
  const auto until = clock_.steadyNow() + kWarmRemaining;
  // Looks again every second for 30 s, so a path that connects late, such as nat after its punch,
  // is still signed in. A path that failed is retried in the next round, and a change of listener
  // ends the loop.
  while (clock_.steadyNow() < until) {
    auto now = currentListener();
    if (!now || now->id != listener) co_return;
    for (auto* p : activePaths()) {
      if (deps_.auth->alreadyAuthed(p->name(), listener)) continue;
      if (co_await deps_.auth->ensureAuthed(ctx, authPath(*p), listener)) {
        proclog::Logf("[dialer] also authorised on {}, so switching to it costs nothing",
                      p->name());
      }
    }
    if (!co_await sleepCtx(ctx, 1s)) co_return;
  }
}

libp2p::Task<Result<libp2p::StreamPtr>> dialerApp::openPathStream(
    ContextPtr ctx, std::string pathName, PeerId peer, std::string reason,
    std::vector<std::string> protocols) {
  (void)reason;  // the stack takes no reason text; it is the caller's to log
  pathChannel* p = path(pathName);
  if (!p) co_return makeError(Errc::kNotFound, upper(pathName) + " path missing");
  if (protocols.empty()) co_return makeError(Errc::kInvalid, "no protocol to open");
  // Authorisation comes before the stream and may run a handshake of its own over the same path.
  // Exempt protocols skip it, since otherwise the handshake's own stream would wait for itself.
  if (!access::authExempt(protocols.front())) {
    if (!deps_.auth) {
      co_return makeError(Errc::kUnsupported, "cannot prove this machine's identity: no dialer");
    }
    auto st = co_await deps_.auth->ensureAuthed(ctx, authPath(*p), peer);
    if (!st) co_return std::move(st).error();
  }
  libp2p::NewStreamOptions opts;
  // Counted from here, so time spent on the sign-in does not shorten the 20 s for opening the
  // stream.
  opts.deadline = libp2p::Clock::now() + kOpenLimit;
  // libp2p treats relayed connections as limited and refuses streams on them unless asked. Other
  // paths leave this off, so they fail rather than quietly send data through a relay.
  opts.allowLimited = isRelayPath(p->name());
  co_return co_await p->host()->newStream(peer, std::move(protocols), opts);
}

}  // namespace zv::dialer
