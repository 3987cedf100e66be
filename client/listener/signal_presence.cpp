/*
 * Assembles the objects that keep the listener known to the signal and runs them on two threads,
 * one for the signal loop and one for the traffic totals. Both threads share a child context,
 * whose cancellation is what ends them. API requests read the peer state, the loop's dial target
 * and the relay table from their own threads.
 */
#include "client/listener/signal_presence.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "client/access/machine_kind.h"
#include "client/listener/goodbye.h"
#include "client/listener/relay_legs_service.h"
#include "client/listener/relays_route.h"
#include "client/listener/signal_host.h"
#include "client/presence/listener_app.h"
#include "core/proclog/proclog.h"

namespace zv::listener {

namespace {

class Presence final : public SignalPresence {
 public:
  // The order of construction matters: each object is built from earlier ones, and both threads
  // start only when all they use exists. Members are declared in a matching order, so destruction
  // runs backwards through the same dependencies.
  Presence(const ContextPtr& ctx, listenerApp& app, const SignalParams& p)
      : app_(app), ctx_(ctx->child()) {
    // The application object owns the host and outlives this object.
    host_ = libp2p::HostPtr(&app.host(), [](libp2p::Host*) {});
    relayClient_ = libp2p::relay::Client::attach(host_);
    LogHook log = [](std::string_view line) { proclog::Log(line); };
    // Discovery's own lines ("signal is running ...", "signal changed build: ...").
    SetLogger(log);
    net_ = std::make_unique<HostRelayNet>(host_, relayClient_, ctx_);
    holds_ = std::make_unique<RelayHolds>(p.region, *net_, log);
    link_ = std::make_unique<HostRegistryLink>(host_, ctx_);
    HostLoopDeps::Config cfg;
    cfg.signalFlag = p.signal;
    cfg.webURL = p.web;
    // A callback rather than a value, so the room is looked up when it is asked for and a later
    // change is seen.
    cfg.room = [&app] { return app.currentRoomID(); };
    cfg.os = access::describeOS();
    deps_ = std::make_unique<HostLoopDeps>(host_, cfg, ctx_, regWake_);
    // Shared with the loop, so relays() can read what the loop has learned; the status set here
    // holds until the loop reports its own.
    state_ = std::make_shared<session::SignalPeerState<PeerAddrs>>();
    state_->SetStatus("discovering signal...", {});
    loop_ = std::make_shared<SignalLoop>(SignalLoop::Options{p.signal, p.web, p.tenant, state_},
                                         *deps_, *holds_, *link_, log);
    // Relay-leg measurement over the same host and table; its first pass comes 25 s later.
    legs_ = std::make_unique<RelayLegsService>(ctx_, host_, *holds_, app.gate());
    loopThread_ = std::thread([this] { maintainListener(ctx_, loop_, processGoodbye(), nullptr); });
    totalsThread_ = std::thread([this, log] {
      runTotalsLogger(ctx_, app_.measure().totals.totalFrames, app_.measure().totals.totalBytes,
                      log);
    });
  }

  // The threads use the members, so they are joined here, before any member is destroyed. Without
  // the cancel the joins could wait forever, and a std::thread destroyed while joinable ends the
  // process.
  ~Presence() override {
    ctx_->cancel("listener stopping");
    if (loopThread_.joinable()) loopThread_.join();
    if (totalsThread_.joinable()) totalsThread_.join();
  }

  RelayLegsService* relayLegs() override { return legs_.get(); }

  json::Json relays() const override {
    // The signal's id may come from the last snapshot, from the current dial target or from both;
    // the set merges equal ids, and it stays empty while neither is known.
    std::set<std::string> signalIds;
    auto snap = state_->Snapshot();
    if (snap.info) signalIds.insert(snap.info->id.toBase58());
    if (auto d = loop_->dial()) signalIds.insert(d->id.toBase58());
    return relaysAnswer(*host_, holds_.get(), signalIds);
  }

 private:
  listenerApp& app_;
  ContextPtr ctx_;
  libp2p::HostPtr host_;
  std::shared_ptr<libp2p::relay::Client> relayClient_;
  WakeChannel regWake_;
  std::unique_ptr<HostRelayNet> net_;
  std::unique_ptr<RelayHolds> holds_;
  std::unique_ptr<HostRegistryLink> link_;
  std::unique_ptr<HostLoopDeps> deps_;
  std::shared_ptr<session::SignalPeerState<PeerAddrs>> state_;
  std::shared_ptr<SignalLoop> loop_;
  std::thread loopThread_, totalsThread_;
  std::unique_ptr<RelayLegsService> legs_;  // last: stops before the table it reads goes away
};

}  // namespace

std::unique_ptr<SignalPresence> startSignalPresence(const ContextPtr& ctx, listenerApp& app,
                                                    const SignalParams& p) {
  return std::make_unique<Presence>(ctx, app, p);
}

void registerRelaysRoute(api::listenerWeb& web, SignalPresence& presence) {
  // The routes keep this plain pointer, so the presence must outlive the serving of requests.
  auto* p = &presence;
  web.addArea(api::Area::kInfo, [p](api::listenerWeb&, std::vector<api::Route>& routes) {
    routes.push_back(
        {"/api/relays",
         [p](const http::Request&, http::Response& w) { api::writeJSON(w, p->relays()); }, false});
  });
  registerRelayLegsRoute(web, [p] { return p->relayLegs(); });
}

}  // namespace zv::listener
