/*
 * Runs the signal loop against the real host and offers the rest of the client a view of it. The
 * constructor builds the relay client, holds, registry link and loop dependencies, then posts the
 * loop as a task on the blocking executor. The loop reports through its own state and through the
 * shared state_, and view(), relays(), signalPeer() and the askers read from these. Control goes
 * the other way through wake(), which sends on regWake_, the channel handed to the loop's
 * dependencies.
 */
#include "client/presence/signal_presence.h"

#include <nlohmann/json.hpp>

#include "client/access/machine_kind.h"
#include "client/presence/goodbye.h"
#include "client/presence/relays_answer.h"
#include "client/presence/signal_host.h"
#include "core/proclog/proclog.h"

namespace zv::presence {

namespace {

using SignalState = session::SignalPeerState<PeerAddrs>;

// A free coroutine that takes its arguments by value, so its frame owns them for as long as the
// exchange runs.
libp2p::Task<Result<wire::RegistryResp>> askTask(libp2p::HostPtr host,
                                                 std::shared_ptr<SignalState> state,
                                                 std::string tenant, wire::RegistryReq req,
                                                 std::chrono::seconds limit) {
  const auto snap = state->Snapshot();
  // Prefers the address information in dial and falls back to info; with neither, the request
  // fails at once with kClosed.
  const auto signal = snap.dial ? snap.dial : snap.info;
  if (!signal) co_return makeError(Errc::kClosed, std::string(kNoSignalYet));
  // Tenant and app are set here, replacing whatever the caller put in the request.
  req.tenant = std::move(tenant);
  req.app = std::string(kAppName);
  co_return co_await registryExchange(std::move(host), *signal, std::move(req), limit, false);
}

class Presence final : public SignalPresence {
 public:
  Presence(TaskGroup& parent, SignalPresenceDeps deps, const SignalParams& p)
      : tasks_(parent.executor(), parent.context()),
        ctx_(tasks_.context()),
        host_(std::move(deps.host)),
        tenant_(p.tenant) {
    libp2p::relay::ClientOptions relayOpts;
    relayOpts.log = std::move(deps.relayLog);
    relayClient_ = libp2p::relay::Client::attach(host_, std::move(relayOpts));
    const LogHook log =
        deps.log ? deps.log : LogHook([](std::string_view line) { proclog::Log(line); });
    // Discovery's own lines ("signal is running ...", "signal changed build: ...").
    facts_ = std::make_unique<SignalFacts>(log);
    net_ = std::make_unique<HostRelayNet>(host_, relayClient_, ctx_);
    holds_ = std::make_unique<RelayHolds>(p.region, *net_, log);
    link_ = std::make_unique<HostRegistryLink>(host_, ctx_);
    HostLoopDeps::Config cfg;
    cfg.signalFlag = p.signal;
    cfg.webURL = p.web;
    cfg.room = std::move(deps.room);
    cfg.machineName = std::move(deps.machineName);
    cfg.os = access::describeOS();
    cfg.assertion = std::move(deps.assertion);
    cfg.putRoster = std::move(deps.putRoster);
    cfg.noteWarning = std::move(deps.noteWarning);
    cfg.registration = std::move(deps.registration);
    deps_ = std::make_unique<HostLoopDeps>(host_, cfg, ctx_, regWake_, *facts_);
    // The sinks are filled before the loop is posted, so its first registration already finds them
    // in place.
    RegisterSinks& sinks = deps_->sinks();
    sinks.replaceTakenCards = std::move(deps.sinks.replaceTakenCards);
    sinks.fileMailedKnocks = std::move(deps.sinks.fileMailedKnocks);
    sinks.collectChatMail = std::move(deps.sinks.collectChatMail);
    state_ = std::make_shared<SignalState>();
    // Gives readers of the shared state a status before the first pass has run.
    state_->SetStatus("discovering signal...", {});
    loop_ = std::make_shared<SignalLoop>(SignalLoop::Options{p.signal, p.web, p.tenant, state_},
                                         *deps_, *holds_, *link_, log);
    // maintainListener blocks its thread until the context ends, hence the blocking executor. The
    // task reaches the members through this, which the destructor has to allow for.
    tasks_.post(
        "signal loop", [this] { maintainListener(ctx_, loop_, processGoodbye(), nullptr); },
        deps.blocking->executor());
  }

  ~Presence() override {
    tasks_.stop("listener stopping");
    // Must return before the members are destroyed, because the loop's task still uses them until
    // then.
    tasks_.join();
  }

  RelayHolds& holds() override { return *holds_; }

  SignalView view() const override {
    const auto st = loop_->state();
    SignalView v;
    v.summary =
        signalSummary(state_->Snapshot().info != nullptr, st.status, st.retryAt, deps_->now());
    v.route = st.route;
    v.relayExpiry = st.expiry;
    return v;
  }

  SignalAsk asker() const override {
    // Captures copies instead of this, so an asker can be used after the Presence is gone. The
    // lambda is not a coroutine itself; it passes the copies on to askTask.
    return [host = host_, state = state_, tenant = tenant_](wire::RegistryReq req,
                                                            std::chrono::seconds limit) {
      return askTask(host, state, tenant, std::move(req), limit);
    };
  }

  std::optional<libp2p::PeerId> signalPeer() const override {
    auto snap = state_->Snapshot();
    // Info comes first here, the reverse of askTask, which wants the addresses to dial rather than
    // just the identity.
    if (snap.info) return snap.info->id;
    if (snap.dial) return snap.dial->id;
    return std::nullopt;
  }

  void wake() override { regWake_.send(); }

  json::Json relays() const override {
    // Takes the id from both the shared state and the loop's last dial; when they agree, the set
    // keeps one.
    std::set<std::string> signalIds;
    auto snap = state_->Snapshot();
    if (snap.info) signalIds.insert(snap.info->id.toBase58());
    if (auto d = loop_->dial()) signalIds.insert(d->id.toBase58());
    return relaysAnswer(*host_, holds_.get(), signalIds);
  }

 private:
  TaskGroup tasks_;
  ContextPtr ctx_;
  libp2p::HostPtr host_;
  const std::string tenant_;
  std::shared_ptr<libp2p::relay::Client> relayClient_;
  WakeChannel regWake_;
  std::unique_ptr<SignalFacts> facts_;
  std::unique_ptr<HostRelayNet> net_;
  std::unique_ptr<RelayHolds> holds_;
  std::unique_ptr<HostRegistryLink> link_;
  std::unique_ptr<HostLoopDeps> deps_;
  // Shared with the askers and the loop, which may hold it longer than this object does.
  std::shared_ptr<SignalState> state_;
  std::shared_ptr<SignalLoop> loop_;
};

}  // namespace

std::string signalSummary(bool known, std::string_view status, WallClock::time_point retryAt,
                          WallClock::time_point now) {
  // A known signal wins over the status text, so a later "connect failed" status does not show in
  // the summary.
  if (known) return "connected";
  std::string out = status.empty() ? std::string("discovering") : std::string(status);
  // An empty label adds nothing. Otherwise the countdown follows the status in brackets, and an
  // empty status reads "discovering".
  if (auto left = RetryCountdownLabel(retryAt, now); !left.empty()) {
    out += " (retry " + left + ")";
  }
  return out;
}

std::unique_ptr<SignalPresence> startSignalPresence(TaskGroup& tasks, SignalPresenceDeps deps,
                                                    const SignalParams& p) {
  return std::make_unique<Presence>(tasks, std::move(deps), p);
}

}  // namespace zv::presence
