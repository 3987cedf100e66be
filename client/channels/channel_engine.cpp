/*
 * Builds a dialer beside the listener host, keeps it aimed at one peer and opens streams to that
 * peer over the channel the choice rules give. start() wires the stores, the signing identity and
 * the path hosts together, then launches two periodic jobs: one refreshes the aimed peer's
 * addresses, the other keeps recent peers connected. focus() stores the target and hands its
 * addresses to the dialer; streamTo() checks that target, picks a channel from the active paths,
 * pins and rates, and opens the stream. The target and the pins have separate mutexes.
 */
#include "client/channels/channel_engine.h"

#include <fmt/format.h>

#include "client/channels/channel_api.h"
#include "client/dialer/path_names.h"
#include "core/proclog/proclog.h"
#include "core/runtime/ticker.h"
#include "core/text/space.h"
#include "p2p/base/addr_classes.h"

namespace zv::channels {

using dialer::PeerAddrs;
using dialer::shortPeer;

// The periodic jobs hold a raw pointer to this object and call app_, so they are joined before
// app_ is stopped.
zarvaneChannels::~zarvaneChannels() {
  if (tasks_) {
    tasks_->stop("channels closing");
    tasks_->join();
  }
  if (app_) app_->stop();
}

namespace {

// The dialer's memory of machines over the two stores.
dialer::MachineMemory memoryOf(std::shared_ptr<machines::knownMachineStore> known,
                               std::shared_ptr<machines::removedStore> removed) {
  dialer::MachineMemory m;
  m.noteListed = [known](const std::string& peer, const std::string& hostname,
                         const std::vector<std::string>& addrs) {
    known->note(peer, hostname, addrs);
  };
  m.sweep = [known] { (void)known->list(); };
  m.addrInfoOf =
      [known](const std::string& peer) -> std::optional<std::pair<PeerAddrs, std::string>> {
    auto [info, hostname] = known->addrInfoOf(peer);
    if (!info) return std::nullopt;
    return std::make_pair(PeerAddrs{std::move(info->id), std::move(info->addrs)},
                          std::move(hostname));
  };
  m.hostnameOf = [known](const std::string& peer) {
    for (const auto& k : known->list()) {
      if (k.PeerID == peer) return k.Hostname;
    }
    return std::string();
  };
  m.removed = [removed](const std::string& peer) { return removed->noteFor(peer); };
  return m;
}

}  // namespace

std::unique_ptr<zarvaneChannels> zarvaneChannels::start(EngineDeps deps, EngineParams params) {
  if (!deps.host || !deps.tasks || !deps.blocking) return nullptr;
  if (params.channels.empty() || params.channels == "none" || params.channels == "off") {
    proclog::Log("[zarvane] channels off by configuration");
    return nullptr;
  }
  if (deps.host->identity().empty()) {
    proclog::Log("[zarvane] channels off: this host's private key is not available to sign with");
    return nullptr;
  }
  std::unique_ptr<zarvaneChannels> e(new zarvaneChannels());
  e->deps_ = std::move(deps);
  e->clock_ = e->deps_.clock ? e->deps_.clock : &systemClock();
  e->rates_ = std::make_unique<zvRateBook>(*e->clock_);
  // A group of its own on the caller's executor and context lets the destructor stop and join the
  // engine's jobs without ending the caller's other tasks.
  e->tasks_ = std::make_unique<TaskGroup>(e->deps_.tasks->executor(), e->deps_.tasks->context(),
                                          [](std::string_view line) { proclog::Log(line); });

  e->known_ = std::make_shared<machines::knownMachineStore>(*e->clock_);
  e->removed_ = std::make_shared<machines::removedStore>();

  // The dialer signs as this machine: the listener host's key.
  authnet::AuthDialer::Options auth = e->deps_.auth;
  // A hook from the caller takes precedence; without one, removals reported in the handshake go to
  // removed_, the same store that memoryOf reads back through its removed hook.
  if (!auth.noteRemoved) {
    auth.noteRemoved = [removed = e->removed_](const std::string& peer, const std::string&) {
      return removed->note(std::string_view(peer));
    };
  }
  // Overwrites whatever identity or identity error the caller's options carried, since the
  // handshake must be signed with the listener host's key.
  auth.identity = e->deps_.host->identity();
  auth.identityError.clear();
  if (!auth.clock) auth.clock = e->clock_;
  e->auth_ = std::make_shared<authnet::AuthDialer>(std::move(auth));

  dialer::DialerDeps dd;
  dd.control = e->deps_.host;
  dd.clock = e->clock_;
  dd.paths = e->deps_.paths;
  dd.tasks = e->tasks_.get();
  dd.blocking = e->deps_.blocking;
  dd.webGet = e->deps_.webGet;
  dd.addrs = e->deps_.addrs;
  // The address classes decide what each path dials unless the caller gives its own rules.
  if (!dd.addrs.dialAddrs) {
    dd.addrs.dialAddrs = [](std::string_view path, const PeerAddrs& listener) {
      return p2p::dialAddrs(path, listener.addrs);
    };
  }
  if (!dd.addrs.directAddrs) {
    dd.addrs.directAddrs = [](const PeerAddrs& listener) {
      return p2p::directAddrs(listener.addrs);
    };
  }
  dd.machines = e->deps_.machines;
  // noteListed stands for the whole set of hooks: when it is empty the others are replaced too, so
  // a caller that gives its own memory has to fill this one.
  if (!dd.machines.noteListed) dd.machines = memoryOf(e->known_, e->removed_);
  dd.auth = e->auth_;
  dd.relayMemory = e->deps_.relayMemory;
  dd.makeHost = e->deps_.makeHost;
  dd.countBytes = e->deps_.countBytes;
  dialer::dialerConfig cfg;
  cfg.signalAddr = params.signal;
  cfg.webURL = params.web;
  cfg.tenant = params.tenant;
  cfg.region = params.region;
  cfg.pathList = params.channels;
  e->app_ = std::make_unique<dialer::dialerApp>(std::move(dd), std::move(cfg));
  if (auto st = e->app_->setupPaths(); !st) {
    proclog::Logf("[zarvane] channels off: {}", st.error().text);
    return nullptr;  // the destructor closes the hosts built so far
  }
  // Handlers go on before app_->start(), so the path hosts can already serve chat and file streams
  // when the dialer begins its work.
  if (e->deps_.installHandlers) {
    for (const auto& p : e->app_->paths()) e->deps_.installHandlers(*p->host(), p->name());
  }
  e->app_->start();
  e->app_->startRelayProbes();
  e->app_->startAuthWarmup();
  proclog::Logf("[zarvane] channels on: {} paths, signing as {}", e->app_->paths().size(),
                e->deps_.host->id().toBase58());
  // The jobs keep this raw pointer. Returning the unique_ptr doesn't move the object itself, and
  // the destructor joins the jobs before the object goes.
  zarvaneChannels* self = e.get();
  Ticker::startAsync(*e->tasks_, "channel aim refresh", {.period = kAimRefreshEvery},
                     [self] { return self->refreshAim(self->tasks_->context()); });
  Ticker::startAsync(*e->tasks_, "keep-warm", {.period = kWarmEvery},
                     [self] { return self->warmOnce(self->tasks_->context()); });
  return e;
}

// Collects the peers to keep connected from the chat lines, the aimed peer and those recently
// left, with kMaxWarmPeers as the limit, then visits the warm channels for each of them. One time
// value serves the whole pass, so sweeping and selection agree on what has expired.
libp2p::Task<void> zarvaneChannels::warmOnce(ContextPtr ctx) {
  const WallTime now = clock_->now();
  warm_.sweep(now);
  const std::vector<std::string> lines =
      deps_.linePeers ? deps_.linePeers() : std::vector<std::string>{};
  const auto targets = zvWarmTargets(lines, focused(), warm_.stillWarm(now), kMaxWarmPeers);
  for (const auto& peer : targets) {
    auto id = libp2p::PeerId::parse(peer);
    if (!id) continue;
    auto addrs = deps_.host->peerStore().addrs(*id);
    if (addrs.empty()) continue;
    for (const auto& p : app_->paths()) {
      if (ctx->cancelled()) co_return;
      if (isWarmChannel(p->name())) co_await warmPath(ctx, *p, *id, addrs, now);
    }
  }
}

// The coroutine holds path by reference across the connect, so app_, which owns the paths, must
// outlive it; peer and addrs are taken by value to survive the suspension.
libp2p::Task<void> zarvaneChannels::warmPath(ContextPtr ctx, dialer::pathChannel& path,
                                             libp2p::PeerId peer,
                                             std::vector<libp2p::Multiaddr> addrs, WallTime now) {
  const std::string peerText = peer.toBase58();
  // The key joins path and peer, so the same peer is tracked apart on each channel. warmStep
  // decides from the connection state and from what warm_ holds under this key.
  const std::string key = warmKey(path.name(), peerText);
  auto& host = *path.host();
  const bool connected = host.connectedness(peer) != libp2p::Connectedness::kNotConnected;
  const bool direct = connected && p2p::hasDirectConn(host, peer);
  switch (warmStep(warm_, key, connected, direct, now)) {
    case WarmStep::kNothing:
      co_return;
    case WarmStep::kDrop:
      proclog::Logf("[zarvane] {} stayed relayed on {} while warm; letting it go",
                    shortPeer(peerText), path.name());
      host.closePeer(peer);
      co_return;
    case WarmStep::kDial:
      break;
  }
  auto dial = p2p::dialAddrs(path.name(), addrs);
  if (dial.empty()) co_return;
  (void)ctx;
  auto c = co_await host.connect(peer, std::move(dial), libp2p::Clock::now() + kWarmDialLimit);
  if (c) proclog::Logf("[zarvane] keeping {} warm on {}", shortPeer(peerText), path.name());
}

void zarvaneChannels::focus(const std::string& requested) {
  // This machine's own conversation is no peer to dial.
  const std::string peer = requested == deps_.host->id().toBase58() ? "" : requested;
  bool changed = false;
  std::string previous;
  {
    // The lock covers the swap alone, so the calls into the dialer below run without it and
    // focused() isn't held up by them.
    std::lock_guard lock(mu_);
    changed = peer != target_;
    previous = std::exchange(target_, peer);
  }
  // The peer just left stays a candidate for warmOnce, so returning to that conversation soon may
  // find its connections still up.
  if (changed && !previous.empty()) warm_.keepWarm(previous, clock_->now());
  app_->setPreferredListener(peer);
  std::size_t addrCount = 0;
  if (peer.empty()) {
    app_->listenerState().Set(nullptr, "");
  } else if (auto id = libp2p::PeerId::parse(peer)) {
    auto addrs = deps_.host->peerStore().addrs(*id);
    addrCount = addrs.size();
    app_->listenerState().Set(std::make_shared<const PeerAddrs>(PeerAddrs{*id, std::move(addrs)}),
                              std::string(shortPeer(peer)));
  }
  // Focusing the same peer again still pushes its current addresses to the dialer above, but keeps
  // the measurements and doesn't wake the paths.
  if (!changed) return;
  // The measured rates belong to the previous peer, so they are cleared before the watchers wake
  // and work toward the new one.
  app_->clearMeasuredChannels();
  app_->wakeListenerWatchers();
  if (peer.empty()) {
    proclog::Log("[zarvane] channels no longer aimed at anyone");
  } else {
    proclog::Logf("[zarvane] channels now aimed at {} ({} addresses)", shortPeer(peer), addrCount);
  }
}

std::string zarvaneChannels::focused() const {
  std::lock_guard lock(mu_);
  return target_;
}

libp2p::Task<void> zarvaneChannels::refreshAim(ContextPtr ctx) {
  const std::string peer = focused();
  if (peer.empty()) co_return;
  auto id = libp2p::PeerId::parse(peer);
  if (!id) co_return;
  auto& store = deps_.host->peerStore();
  // The lookup runs only when no address is known. ensureAddrs returns no value, so whatever it
  // learned is read from the store afterwards.
  if (store.addrs(*id).empty() && deps_.ensureAddrs) co_await deps_.ensureAddrs(ctx, *id);
  auto addrs = store.addrs(*id);
  // The aim may have changed during the wait. If focus() went from A to B meanwhile, going on
  // would put A's addresses in place of B's.
  if (addrs.empty() || focused() != peer) co_return;
  auto snap = app_->listenerState().Snapshot();
  const std::size_t was = snap.info ? snap.info->addrs.size() : 0;
  const std::size_t now = addrs.size();
  app_->listenerState().Set(std::make_shared<const PeerAddrs>(PeerAddrs{*id, std::move(addrs)}),
                            std::string(shortPeer(peer)));
  // Going from 2 to 3 addresses wakes the paths; a pass with an equal count refreshes the listener
  // state and leaves them be.
  if (was != now) {
    proclog::Logf("[zarvane] {} now has {} address(es) (was {}); waking the paths", shortPeer(peer),
                  now, was);
    app_->wakeListenerWatchers();
  }
}

std::string zarvaneChannels::channelFor(std::string_view direction) const {
  std::vector<std::string> active;
  for (auto* p : app_->activePaths()) active.push_back(p->name());
  return chooseChannel(direction, picks(), app_->pathNames(), active,
                       measuredRates(direction, clock_->now()));
}

libp2p::Task<std::optional<std::pair<libp2p::StreamPtr, std::string>>> zarvaneChannels::streamTo(
    ContextPtr ctx, std::string peer, std::string direction, std::vector<std::string> protocols) {
  using Out = std::optional<std::pair<libp2p::StreamPtr, std::string>>;
  if (peer.empty() || protocols.empty()) co_return Out{};
  // Active paths and rates describe the aimed peer, so for another peer the choice would mean
  // nothing and the caller uses the listener host.
  if (peer != focused()) co_return Out{};
  const std::string channel = channelFor(direction);
  if (channel.empty()) co_return Out{};
  auto id = libp2p::PeerId::parse(peer);
  if (!id) co_return Out{};
  auto s = co_await app_->openPathStream(std::move(ctx), channel, std::move(*id), "zarvane",
                                         std::move(protocols));
  // A failed open is folded into nullopt like the guards above, so the caller falls back the same
  // way.
  if (!s) co_return Out{};
  co_return std::make_pair(std::move(*s), channel);
}

std::vector<std::pair<std::string, bool>> zarvaneChannels::activeChannelSet() const {
  std::vector<std::pair<std::string, bool>> out;
  auto active = app_->activePaths();
  for (const auto& p : app_->paths()) {
    const bool on = std::find(active.begin(), active.end(), p.get()) != active.end();
    out.emplace_back(p->name(), on);
  }
  return out;
}

// The two empty answers differ: nullopt means no listener is aimed, while an empty map means one
// is aimed but has no measured channel.
std::optional<std::map<std::string, dirRate>> zarvaneChannels::measuredRates(
    std::string_view direction, WallTime now) const {
  const std::string listener = app_->currentListenerIDString();
  if (listener.empty()) return std::nullopt;
  if (!deps_.history) return std::map<std::string, dirRate>{};
  return measuredRatesFrom(deps_.history(), listener, direction, now);
}

std::vector<ChannelState> zarvaneChannels::channels() const {
  std::vector<ChannelState> out;
  // Both are fetched once before the loop, so every row is judged against the same set of active
  // paths and relays.
  auto active = app_->activePaths();
  auto relays = app_->liveRelayByChannel();
  for (const auto& p : app_->paths()) {
    ChannelState c;
    c.name = p->name();
    c.note = p->getNote();
    c.active = std::find(active.begin(), active.end(), p.get()) != active.end();
    auto m = p->measured();
    c.up = m.up;
    c.down = m.down;
    c.measuredAt = m.at;
    c.remembered = p->isRemembered();
    if (auto it = relays.find(p->name()); it != relays.end()) c.relay = it->second;
    for (const auto& st : p->streams()) c.streams.push_back(st->snapshot());
    out.push_back(std::move(c));
  }
  return out;
}

Picks zarvaneChannels::picks() const {
  std::lock_guard lock(picksMu_);
  Picks p = picks_;
  // An unknown mode is cleared in the copy alone: after setMode("fastest") picks_ keeps the text
  // while callers of picks() read "".
  if (p.mode != "relay" && p.mode != "direct") p.mode.clear();
  return p;
}

// Sets one pin and leaves the others, so after pinning every direction to lan, an earlier up pin
// still wins for up while its channel is active.
void zarvaneChannels::pick(std::string_view direction, std::string channel) {
  std::lock_guard lock(picksMu_);
  if (direction == "up") {
    picks_.up = std::move(channel);
  } else if (direction == "down") {
    picks_.down = std::move(channel);
  } else {
    picks_.all = std::move(channel);
  }
}

Result<Picks> zarvaneChannels::applyPick(std::string_view name, std::string_view direction) {
  // Fetched before the lock, so picksMu_ isn't held during a call into the dialer.
  const auto names = app_->pathNames();
  std::lock_guard lock(picksMu_);
  if (auto st = applyChannelPick(picks_, names, name, direction); !st) return st.error();
  return picks_;
}

ChannelLink zarvaneChannels::channelLinkOf(std::string_view name) const {
  auto* p = app_->path(name);
  auto listener = app_->currentListener();
  if (!p || !listener) return {};
  return channelLink(*p, listener->id);
}

void zarvaneChannels::seedRememberedChannels(const std::string& peer) {
  if (peer.empty()) return;
  for (const auto& name : app_->pathNames()) seedRememberedChannel(peer, name);
}

bool zarvaneChannels::seedRememberedChannel(const std::string& peer, std::string_view name) {
  auto* p = app_->path(name);
  if (!p) return false;
  // The channels:: prefix is needed: inside the class the bare name finds this member, which hides
  // the free function. The same holds for the like-named calls below.
  return channels::seedRememberedChannel(*p, *rates_, peer, channelLinkOf(name));
}

std::optional<zvRateNote> zarvaneChannels::keepLastChannelRate(const std::string& peer,
                                                               std::string_view name) {
  auto* p = app_->path(name);
  if (!p) return std::nullopt;
  return channels::keepLastChannelRate(*p, *rates_, peer, channelLinkOf(name));
}

void zarvaneChannels::rememberChannelRate(const std::string& peer, std::string_view name) {
  if (auto* p = app_->path(name)) {
    channels::rememberChannelRate(*p, *rates_, peer, channelLinkOf(name));
  }
}

bool zarvaneChannels::channelRemembered(std::string_view name) const {
  auto* p = app_->path(name);
  return p && p->isRemembered();
}

std::int64_t zarvaneChannels::channelMeasuredAgo(std::string_view name) const {
  auto* p = app_->path(name);
  return p ? channels::channelMeasuredAgo(*p, clock_->now()) : 0;
}

void zarvaneChannels::setMode(std::string mode) {
  std::lock_guard lock(picksMu_);
  // Pins outrank the mode in the choice, so a pin on relay-tcp would defeat "direct" if it stayed.
  // Switching to automatic keeps the pins. The comparison has to come before mode is moved from.
  if (mode == "relay" || mode == "direct") picks_.all = picks_.up = picks_.down = "";
  picks_.mode = std::move(mode);
}

void zarvaneChannels::learnRelayLegs(const std::vector<wire::RegistryListEntry>& entries) {
  for (const auto& e : entries) {
    app_->noteRelayLegs(std::string(text::trimAsciiSpace(e.peer)), e.relayRtt, e.relayLeg);
  }
}

libp2p::Task<std::optional<std::pair<libp2p::StreamPtr, std::string>>> streamViaEngine(
    zarvaneChannels* engine, ContextPtr ctx, std::string peer, std::string direction,
    std::vector<std::string> protocols) {
  // A null engine means channels are off; callers can pass it without a check and get the same
  // answer as when no channel fits.
  if (!engine) co_return std::nullopt;
  co_return co_await engine->streamTo(std::move(ctx), std::move(peer), std::move(direction),
                                      std::move(protocols));
}

}  // namespace zv::channels
