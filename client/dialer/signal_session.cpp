// The dialer's own session with the signal: discovery once per run, the registry requests
// over the listener host, the listing of active listeners every 30 s and the choice of the
// listener the paths aim at.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "client/dialer/dialer_app.h"
#include "client/dialer/path_names.h"
#include "client/presence/registry_exchange.h"
#include "client/presence/signal_host.h"
#include "client/presence/signal_log.h"
#include "core/asio/sleep.h"
#include "core/proclog/proclog.h"
#include "core/text/space.h"
#include "p2p/base/p2p.h"

namespace zv::dialer {

namespace {

// 8760 hours are 365 days, so the signal's addresses do not expire from the peer store during an
// ordinary run, where discovery happens only once.
constexpr std::chrono::hours kSignalAddrTTL{8760};

std::string trimmed(std::string_view s) { return std::string(text::trimAsciiSpace(s)); }

std::vector<libp2p::Multiaddr> parseAddrs(const std::vector<std::string>& texts) {
  std::vector<libp2p::Multiaddr> out;
  for (const auto& t : texts) {
    // A text that does not parse is dropped and the rest are kept, so the result may be shorter
    // than the input or empty.
    if (auto a = libp2p::Multiaddr::parse(t)) out.push_back(std::move(*a));
  }
  return out;
}

// Only a bad id is an error. A peer whose addresses all fail to parse is still returned, with an
// empty list.
Result<PeerAddrs> parseRegistryPeer(std::string_view peer, const std::vector<std::string>& addrs) {
  auto id = libp2p::PeerId::parse(trimmed(peer));
  if (!id) return wrap(std::move(id).error(), "bad peer id from registry");
  return PeerAddrs{std::move(*id), parseAddrs(addrs)};
}

}  // namespace

// Listing starts only after discovery has succeeded. A failed listing changes nothing about the
// current listener and is tried again after the usual wait; the loop ends only when the context is
// cancelled.
libp2p::Task<void> dialerApp::lookupLoop(ContextPtr ctx) {
  bool saidNoSignal = false;
  for (;;) {
    auto found = co_await ensureSignalDiscovered();
    if (!found) {
      signalState_.SetStatus("signal lookup failed: " + cut(found.error().text),
                             clock_.now() + presence::kDiscoveryRetry);
      // With no endpoint at all the reason never changes: it is said once.
      const bool none = found.error().text == presence::kNoSignalConfigured;
      if (!none || !saidNoSignal) {
        proclog::Logf("[dialer] signal discovery failed: {}", found.error().text);
      }
      saidNoSignal = saidNoSignal || none;
      if (!co_await sleepCtx(ctx, presence::kDiscoveryRetry)) co_return;
      continue;
    }
    auto listed = co_await listActiveListeners();
    if (!listed) {
      proclog::Logf("[dialer] registry lookup failed: {}", listed.error().text);
    } else {
      applyListenerChoice(*listed);
      if (deps_.machines.sweep) deps_.machines.sweep();
    }
    // A wake ends the wait early and leads to a new listing at once, just as the timeout does.
    auto end = co_await lookupWake_.wait(ctx, kLookupEvery);
    if (end == WakeEvent::End::kCancelled) co_return;
  }
}

// Returns at once when the signal is already known, so the loop can call it on every round. A
// failure leaves the state without an endpoint, and the next call resolves again.
libp2p::Task<Status> dialerApp::ensureSignalDiscovered() {
  if (signalState_.Snapshot().info) co_return Status{};
  presence::WebGet get = deps_.webGet ? deps_.webGet : presence::defaultWebGet();
  // The settings are copied into the function, but signalFacts_ is passed by pointer, so this
  // object must outlive the offloaded work.
  std::function<Result<presence::Resolved>()> resolve =
      [signal = cfg_.signalAddr, web = cfg_.webURL, get, facts = &signalFacts_] {
        return presence::ResolveOnceWithRelays(signal, web, get, facts);
      };
  auto resolved = co_await offload(*deps_.blocking, std::move(resolve));
  if (!resolved) co_return resolved.error();
  auto announced = presence::parseAnnouncedRelays(
      resolved->relays, [](std::string_view line) { proclog::Log(line); });
  relays_.relays().setKnown(std::move(announced));

  auto info = std::make_shared<const PeerAddrs>(resolved->signal);
  auto dial = info;
  // Dialling is narrowed to the public addresses only if there are any; otherwise it keeps the
  // full list. The full list stays in info as the fallback for registryRequest.
  if (auto pub = p2p::PublicAddrs(info->addrs); !pub.empty()) {
    std::string list;
    for (const auto& a : pub) list += (list.empty() ? "" : " ") + a.toString();
    proclog::Logf("[dialer] dialing signal via public route only: [{}]", list);
    dial = std::make_shared<const PeerAddrs>(PeerAddrs{info->id, std::move(pub)});
  }
  deps_.control->peerStore().addAddrs(info->id, info->addrs, kSignalAddrTTL);
  // Comes after the relays and the peer store are filled, because from here on registryRequest
  // finds an endpoint and may connect.
  signalState_.SetReady(info, dial);
  if (!cfg_.signalAddr.empty()) {
    proclog::Logf("[dialer] signal configured via -signal: {} ({} addrs)", info->id.toBase58(),
                  info->addrs.size());
  } else {
    std::string version = signalFacts_.version();
    if (version.empty()) version = presence::kVersionUnknown;
    proclog::Logf("[dialer] signal discovered via {}: {}", cfg_.webURL, version);
    proclog::Logf("[dialer] signal address: {}", presence::AddrNote(*info));
  }
  co_return Status{};
}

libp2p::Task<Result<wire::RegistryResp>> dialerApp::registryRequest(wire::RegistryReq req) {
  req = identifyDialer(std::move(req));
  auto snap = signalState_.Snapshot();
  if (!snap.info || !snap.dial) co_return makeError(Errc::kNotFound, "signal not discovered yet");
  // Both connection attempts share this deadline, so the second gets only what the first left
  // over. The exchange afterwards is given the full limit again.
  const auto deadline = libp2p::Clock::now() + presence::kRegistryLimit;
  const libp2p::HostPtr& control = deps_.control;
  if (!p2p::ConnectedTo(*control, snap.info->id)) {
    auto st = co_await p2p::ConnectTCPFirst(*control, snap.info->id, snap.dial->addrs, deadline);
    // The sizes differ only if the public filter removed something. With two public addresses out
    // of five, the two are tried first and then all five; with equal sizes a second attempt would
    // repeat the first.
    if (!st && snap.info->addrs.size() != snap.dial->addrs.size()) {
      st = co_await p2p::ConnectTCPFirst(*control, snap.info->id, snap.info->addrs, deadline);
    }
    if (!st) co_return wrap(std::move(st).error(), "connect to signal");
    // Reached only after a new connection was made, so requests over an existing one add no log
    // entry.
    presence::SignalConnFacts f;
    f.label = "dialer";
    f.signalPeerId = snap.info->id.toBase58();
    f.webURL = signalFacts_.webURL();
    f.version = signalFacts_.version();
    for (const auto& c : control->connectionsToPeer(snap.info->id)) {
      f.connAddrs.push_back(c->remoteAddr().toString());
    }
    presence::logSignalConn(f);
  }
  auto resp = co_await presence::registryExchange(control, *snap.info, std::move(req),
                                                  presence::kRegistryLimit, false);
  if (!resp) co_return resp.error();
  signalFacts_.noteVersion(resp->signalVersion);
  co_return resp;
}

libp2p::Task<Result<std::vector<activeListenerEntry>>> dialerApp::listActiveListeners() {
  wire::RegistryReq req;
  req.cmd = "list";
  req.tenant = cfg_.tenant;
  req.app = std::string(presence::kAppName);
  req.rooms = {""};
  auto resp = co_await registryRequest(std::move(req));
  if (!resp) co_return resp.error();
  if (!resp->ok) {
    // A signal without the list command is asked for a single listener instead, and the answer
    // becomes a list of one. That entry carries no round trips or leg speeds.
    if (resp->err.find("unknown cmd") != std::string::npos) {
      auto one = co_await lookupListener();
      if (!one) co_return one.error();
      co_return std::vector<activeListenerEntry>{std::move(*one)};
    }
    co_return makeError(Errc::kDenied, "registry: " + resp->err);
  }
  std::vector<activeListenerEntry> out;
  for (const auto& l : resp->listeners) {
    auto info = parseRegistryPeer(l.peer, l.addrs);
    // One listener with a malformed id is left out without failing the whole listing.
    if (!info) continue;
    out.push_back({std::move(*info), trimmed(l.hostname), l.relayRtt, l.relayLeg});
  }
  // The round trips of all listeners are stored first and the leg speeds in a second pass. The
  // empty table passed each time does not erase the other kind, since only tables with content are
  // stored.
  for (const auto& e : out) noteRelayLegs(e.Info.id.toBase58(), e.RelayRTT, {});
  for (const auto& e : out) noteRelayLegs(e.Info.id.toBase58(), {}, e.RelayLeg);
  if (deps_.machines.noteListed) {
    for (const auto& e : out) {
      std::vector<std::string> addrs;
      for (const auto& a : e.Info.addrs) addrs.push_back(a.toString());
      deps_.machines.noteListed(e.Info.id.toBase58(), e.Hostname, addrs);
    }
  }
  co_return out;
}

libp2p::Task<Result<activeListenerEntry>> dialerApp::lookupListener() {
  wire::RegistryReq req;
  req.cmd = "lookup";
  req.tenant = cfg_.tenant;
  req.app = std::string(presence::kAppName);
  auto resp = co_await registryRequest(std::move(req));
  if (!resp) co_return resp.error();
  if (!resp->ok) co_return makeError(Errc::kDenied, "registry: " + resp->err);
  auto info = parseRegistryPeer(resp->peer, resp->addrs);
  if (!info) co_return info.error();
  activeListenerEntry e;
  e.Info = std::move(*info);
  e.Hostname = trimmed(resp->hostname);
  co_return e;
}

// A pinned listener is followed exclusively, even while it is not registered. Without a pin, the
// first acceptable entry in the signal's order is taken. Watchers are woken only after the new
// target is stored.
void dialerApp::applyListenerChoice(const std::vector<activeListenerEntry>& entries) {
  const std::string self = deps_.control ? deps_.control->id().toBase58() : "";
  auto removed = [&](const std::string& id) {
    return deps_.machines.removed && deps_.machines.removed(id);
  };
  std::string pinned = preferredListenerID();
  // Must run before the pin is used: once it is cleared, the same call goes on to choose among the
  // other listeners.
  if (!pinned.empty() && removed(pinned)) {
    proclog::Logf("[dialer] {} has removed this device; unpinning it and following the others",
                  shortPeer(pinned));
    setPreferredListener("");
    pinned.clear();
  }
  // This machine's own id is never a listener to dial.
  if (pinned == self) pinned.clear();

  const activeListenerEntry* chosen = nullptr;
  if (!pinned.empty()) {
    for (const auto& e : entries) {
      // The scan runs on after a match, so the last entry wins if an id is listed twice.
      if (e.Info.id.toBase58() == pinned) chosen = &e;
    }
    if (!chosen) {
      // Aims at the pinned listener although it is not listed, but only when it is not the current
      // one already; otherwise each round would replace the addresses it has. Remembered addresses
      // are preferred, and failing those the bare id is set with an empty address list.
      if (currentListenerIDString() != pinned) {
        std::optional<std::pair<PeerAddrs, std::string>> known;
        if (deps_.machines.addrInfoOf) known = deps_.machines.addrInfoOf(pinned);
        if (known) {
          listenerState_.Set(std::make_shared<const PeerAddrs>(known->first), known->second);
        } else if (auto id = libp2p::PeerId::parse(pinned)) {
          std::string host = deps_.machines.hostnameOf ? deps_.machines.hostnameOf(pinned) : "";
          listenerState_.Set(std::make_shared<const PeerAddrs>(PeerAddrs{std::move(*id), {}}),
                             std::move(host));
        }
      }
      proclog::Logf("[dialer] pinned listener {} is not registered right now, waiting",
                    shortPeer(pinned));
      return;
    }
  } else {
    for (const auto& e : entries) {
      const std::string id = e.Info.id.toBase58();
      if (id == self || removed(id)) continue;
      chosen = &e;
      break;
    }
    // With nobody acceptable in the list, the listener chosen earlier stays in place.
    if (!chosen) return;
  }

  // Has to be read before Set, or the comparison below would be between the new listener and
  // itself.
  auto previous = listenerState_.Snapshot().info;
  listenerState_.Set(std::make_shared<const PeerAddrs>(chosen->Info), chosen->Hostname);
  if (previous && previous->id == chosen->Info.id) {
    // For the same listener the measured channels are kept, and the watchers are woken when the
    // number of addresses changes, for example from two to three.
    if (previous->addrs.size() != chosen->Info.addrs.size()) wakeListenerWatchers();
    return;
  }
  noteListenerSwitch(previous, chosen->Info.id);
  // Measurements belong to the old listener and are cleared before the watchers wake, so that they
  // do not start out with its figures.
  clearMeasuredChannels();
  wakeListenerWatchers();
  proclog::Logf("[dialer] latest listener: {} ({} addrs)", chosen->Info.id.toBase58(),
                chosen->Info.addrs.size());
}

void dialerApp::noteListenerSwitch(const std::shared_ptr<const PeerAddrs>& previous,
                                   const libp2p::PeerId& next) {
  // The first listener of a run has no predecessor, so it is not reported as a change.
  if (!previous || previous->id.empty() || previous->id == next) return;
  proclog::Logf("[dialer] listener changed from {} to {}; closing what was open to the old one",
                shortPeer(previous->id.toBase58()), shortPeer(next.toBase58()));
}

void dialerApp::noteRelayLegs(const std::string& listener,
                              const std::map<std::string, std::int64_t>& rtt,
                              const std::map<std::string, wire::LegSpeed>& leg) {
  // The tables compare ids exactly, so surrounding blanks must go before the id becomes a key.
  const std::string id = trimmed(listener);
  if (id.empty()) return;
  relays_.listeners().note(id, rtt, leg);
}

}  // namespace zv::dialer
