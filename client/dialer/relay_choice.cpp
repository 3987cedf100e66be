// Relay choice on the dialer's paths: the relay a path goes through now, moves onto the
// pinned relay and to a clearly nearer one, and the TCP round-trip probes of known relays.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/dialer/dialer_app.h"
#include "client/dialer/path_names.h"
#include "core/asio/sleep.h"
#include "core/proclog/proclog.h"
#include "p2p/base/p2p.h"

namespace zv::dialer {

namespace asio = boost::asio;

// Returns the relay of the first open connection that runs through one. Direct connections yield
// an empty id and are passed over, so an empty result means either "direct" or "not connected".
std::string dialerApp::liveRelayOfPath(const pathChannel& p, const libp2p::PeerId& peer) const {
  for (const auto& c : p.host()->connectionsToPeer(peer)) {
    if (c->isClosed()) continue;
    if (auto relay = relayIDOf(c->remoteAddr()); !relay.empty()) return relay;
  }
  return "";
}

// Searches like liveRelayOfPath but returns the address of the leg to the relay, as relayLegText
// cuts it.
std::string dialerApp::relayLegAddr(const pathChannel& p, const libp2p::PeerId& peer) const {
  for (const auto& c : p.host()->connectionsToPeer(peer)) {
    if (c->isClosed()) continue;
    if (auto leg = relayLegText(c->remoteAddr()); !leg.empty()) return leg;
  }
  return "";
}

std::string dialerApp::relayLegOf(std::string_view pathName) const {
  auto* p = path(pathName);
  auto listener = currentListener();
  if (!p || !listener) return "";
  return relayLegAddr(*p, listener->id);
}

std::map<std::string, std::string> dialerApp::liveRelayByChannel() const {
  std::map<std::string, std::string> out;
  auto listener = currentListener();
  if (!listener) return out;
  for (const auto& p : paths_) {
    // Other paths are left out even while one of their connections runs through a relay.
    if (!isRelayPath(p->name())) continue;
    // A path without a live relay has no entry, so callers test for presence and not for an empty
    // id.
    if (auto relay = liveRelayOfPath(*p, listener->id); !relay.empty()) out[p->name()] = relay;
  }
  return out;
}

// Goes from path to live relay to the listener's own leg table. A miss at any step gives {0, 0},
// which callers cannot tell from a measured zero.
std::pair<double, double> dialerApp::relayLegListener(std::string_view pathName) const {
  auto listener = currentListener();
  if (!listener) return {0, 0};
  auto live = liveRelayByChannel();
  auto relay = live.find(std::string(pathName));
  if (relay == live.end()) return {0, 0};
  auto legs = relays_.listeners().leg(listener->id.toBase58());
  if (!legs) return {0, 0};
  auto it = legs->find(relay->second);
  if (it == legs->end()) return {0, 0};
  return {it->second.up, it->second.down};
}

void dialerApp::enforceRelayPin(pathChannel& p, const libp2p::PeerId& listener) {
  if (!isRelayPath(p.name())) return;
  const std::string pinned = relays_.relays().pinnedRelay();
  if (pinned.empty()) return;
  const std::string current = liveRelayOfPath(p, listener);
  // A path without a relayed connection is left alone, as there is nothing to move.
  if (current.empty() || current == pinned) return;
  proclog::Logf(
      "[dialer] path {} is on relay {} but {} is pinned; reconnecting through the pinned one",
      p.name(), relays_.relayLabel(current), relays_.relayLabel(pinned));
  p.setNote("moving to the pinned relay");
  // The target is recorded before the connections are closed, so a redial set off by the close can
  // already find it.
  p.wantMove(pinned);
  p.host()->closePeer(listener);
}

void dialerApp::enforceRelayPreference(pathChannel& p, const PeerAddrs& listener) {
  if (!isRelayPath(p.name())) return;
  const std::string listenerId = listener.id.toBase58();
  const std::string current = liveRelayOfPath(p, listener.id);
  // Noted ahead of the pin and score checks, so the relay in use is remembered even when no move
  // is considered.
  if (!current.empty() && relays_.memory()) relays_.memory()->note(listenerId, current);
  // A pin outranks nearness; without this test the path could be moved off the pinned relay and
  // back again by enforceRelayPin.
  if (!relays_.relays().pinnedRelay().empty() || current.empty()) return;
  auto best = relays_.bestScoredRelay(listenerId, listener.addrs);
  if (!best || *best == current) return;
  auto currentScore = relays_.relayScore(listenerId, current);
  auto bestScore = relays_.relayScore(listenerId, *best);
  // Both relays need a score: an unmeasured current relay is no reason to move.
  if (!currentScore || !bestScore) return;
  // The best score times the factor must still be below the current one, so near-equal relays do
  // not make the path swing between them.
  if (!(static_cast<double>(*bestScore) * kNearerFactor < static_cast<double>(*currentScore))) {
    return;
  }
  // Asked only once a better relay is certain; a refusal leaves the path where it is.
  if (!p.reseat(kReseatGap)) return;
  proclog::Logf(
      "[dialer] path {} is on relay {} ({} ms both legs) but {} is nearer ({} ms); reconnecting "
      "through it",
      p.name(), relays_.relayLabel(current), *currentScore, relays_.relayLabel(*best), *bestScore);
  p.setNote("moving to a nearer relay");
  p.wantMove(*best);
  p.host()->closePeer(listener.id);
}

namespace {

// The time a TCP connect to host:port takes, in whole milliseconds; an error when it fails
// or takes longer than `limit`. The task group's stop ends the wait.
libp2p::Task<Result<std::int64_t>> tcpRoundTrip(std::string hostPort, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The last colon is the separator, because an IPv6 host has colons of its own. hostPort must
  // contain one, as the non-empty results of tcpHostPortOf do.
  const auto colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  // The resolver takes an IPv6 address without the brackets that tcpHostPortOf put around it.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, limit);
  // The clock starts before resolution, so for a DNS name the lookup counts too.
  const auto start = std::chrono::steady_clock::now();
  auto work = [&]() -> libp2p::Task<boost::system::error_code> {
    auto [rec, endpoints] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto [cec, ep] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    co_return cec;
  };
  // as_tuple turns errors into values, so whichever side finishes first wins, even by failing, and
  // the other is cancelled. The operator waits for both to end, so the locals they refer to stay
  // valid. Index 1 is the timer.
  auto raced = co_await (work() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1)
    co_return makeError(Errc::kTimeout, "connect " + hostPort + ": timed out");
  auto ec = std::get<0>(raced);
  if (ec) co_return makeError(Errc::kIo, "connect " + hostPort + ": " + ec.message());
  boost::system::error_code ignored;
  socket.close(ignored);
  // Cut to whole milliseconds: a connect of 0.8 ms gives 0, which relayScore still takes as
  // measured.
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
      .count();
}

}  // namespace

libp2p::Task<int> dialerApp::probeRelaysOnce(ContextPtr ctx) {
  int measured = 0;
  std::set<std::string> known;
  // knownRelays returns a copy, so a new list set while a connect is awaited does not disturb this
  // loop.
  for (const auto& r : relays_.relays().knownRelays()) {
    const std::string id = r.info.id.toBase58();
    // Entered before the checks below, so a relay that has no TCP address or fails to answer keeps
    // its earlier measurement through the sweep.
    known.insert(id);
    const std::string target = tcpHostPortOf(r.info.addrs);
    // After a cancel the loop goes on without connecting, to complete the set; leaving early would
    // make the sweep drop relays that are still announced.
    if (target.empty() || ctx->cancelled()) continue;
    auto ms = co_await tcpRoundTrip(target, kRelayConnectLimit);
    if (!ms) continue;
    relays_.probes().set(id, *ms);
    ++measured;
  }
  // Relays the signal no longer announces are forgotten.
  relays_.probes().sweep(known);
  co_return measured;
}

libp2p::Task<void> dialerApp::probeRelayLoop(ContextPtr ctx) {
  for (;;) {
    const int n = co_await probeRelaysOnce(ctx);
    // A pass that measured nothing waits kRelayProbeRetry instead of the regular interval.
    if (!co_await sleepCtx(ctx, n > 0 ? kRelayProbeEvery : kRelayProbeRetry)) co_return;
  }
}

}  // namespace zv::dialer
