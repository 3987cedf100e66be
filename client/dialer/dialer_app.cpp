/*
 * Builds the dialer's paths, starts and stops its tasks, and answers simple questions about paths
 * and the aimed listener. setupPaths() must run before start(), which spawns tasks only for the
 * paths it finds. Those tasks hold plain pointers into paths_, so stop() joins them before it
 * closes the hosts. A change of listener reaches waiting tasks through a context that is cancelled
 * and replaced. Lookups by an unknown path name give an empty, zero or false answer.
 */
#include "client/dialer/dialer_app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "client/access/machine_kind.h"
#include "client/dialer/path_names.h"
#include "client/logs/libp2p_log.h"
#include "core/asio/sleep.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"
#include "p2p/base/p2p.h"

namespace zv::dialer {

std::string cut(std::string_view text) { return proclog::Trunc(text); }

// The later initialisers read deps_ and cfg_, since the parameters are already moved from; this
// relies on the order in which the class declares its members. deps_.tasks is dereferenced here
// and must not be null.
dialerApp::dialerApp(DialerDeps deps, dialerConfig cfg)
    : deps_(std::move(deps)),
      cfg_(std::move(cfg)),
      clock_(deps_.clock ? *deps_.clock : systemClock()),
      tasks_(std::make_unique<TaskGroup>(deps_.tasks->executor(), deps_.tasks->context(),
                                         [](std::string_view line) { proclog::Log(line); })),
      relays_(cfg_.region, deps_.relayMemory) {}

dialerApp::~dialerApp() { stop(); }

// May run twice, first by hand and then from the destructor: the tasks are joined once, while
// close() is called on the hosts each time.
void dialerApp::stop() {
  if (!tasks_->stopped()) {
    tasks_->stop("dialer closing");
    tasks_->join();
  }
  for (auto& h : hosts_) h.close();
}

Status dialerApp::setupPaths() {
  const auto names = expandPathList(cfg_.pathList);
  PathHostEnv env;
  env.executor = tasks_->executor();
  env.paths = deps_.paths;
  env.ctx = tasks_->context();
  env.blocking = deps_.blocking;
  env.punchLog = logs::libp2pLogHook("p2p-holepunch", logs::LogLevel::kDebug);
  env.relayLog = logs::libp2pLogHook("p2p-circuit", logs::LogLevel::kError);
  const PathHostFactory make = deps_.makeHost ? deps_.makeHost : PathHostFactory(newPathHost);
  for (const auto& name : names) {
    auto made = make(name, env);
    if (!made) {
      return wrap(std::move(made).error(), "cannot create " + text::goQuote(name) + " path host");
    }
    // The channel and the log line below read made->host, so both come before made is moved into
    // hosts_.
    auto p = std::make_unique<pathChannel>(name, made->host, clock_);
    // Ids count from 1 and slots from 0: with two slots, the nat path gets "nat-1" in slot 0 and
    // "nat-2" in slot 1. A negative setting gives no streams.
    for (int n = 1; n <= std::max(cfg_.probeSlots, 0); ++n) {
      p->streams().push_back(std::make_shared<streamStat>(fmt::format("{}-{}", name, n), n - 1));
    }
    proclog::Logf("[dialer] path {:<9} host {}", name, made->host->id().toBase58());
    hosts_.push_back(std::move(*made));
    paths_.push_back(std::move(p));
  }
  if (paths_.empty()) {
    return makeError(Errc::kInvalid, "no valid paths in -paths " + text::goQuote(cfg_.pathList));
  }
  return {};
}

// The pointer still belongs to paths_ and is null for an unknown name.
pathChannel* dialerApp::path(std::string_view name) const {
  for (const auto& p : paths_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

std::vector<std::string> dialerApp::pathNames() const {
  std::vector<std::string> out;
  for (const auto& p : paths_) out.push_back(p->name());
  return out;
}

void dialerApp::start() {
  tasks_->spawn("dialer lookup", lookupLoop(tasks_->context()));
  for (const auto& p : paths_) {
    if (p->name() == "nat") {
      tasks_->spawn("nat pre-warm", prewarmPunchPath(tasks_->context(), p.get()));
    }
  }
  for (const auto& p : paths_) {
    tasks_->spawn("path " + p->name(), maintainPath(tasks_->context(), p.get()));
    for (const auto& st : p->streams()) {
      tasks_->spawn("probe " + st->id(), runStream(tasks_->context(), p.get(), st));
    }
  }
}

void dialerApp::startRelayProbes() {
  tasks_->spawn("relay probes", probeRelayLoop(tasks_->context()));
}

void dialerApp::startAuthWarmup() {
  tasks_->spawn("auth warm-up", warmAuthLoop(tasks_->context()));
}

// --- the aimed listener ------------------------------------------------------------------

void dialerApp::setPreferredListener(std::string id) {
  // Only stores the id. wakeLookup() is what asks for a lookup cycle before the next regular one.
  std::lock_guard lock(preferredMu_);
  preferredID_ = std::move(id);
}

std::string dialerApp::preferredListenerID() const {
  std::lock_guard lock(preferredMu_);
  return preferredID_;
}

std::optional<PeerAddrs> dialerApp::currentListener() const {
  auto snap = listenerState_.Snapshot();
  // A listener with an empty id counts as none. The caller gets a copy, which a later change of
  // aim does not alter.
  if (!snap.info || snap.info->id.empty()) return std::nullopt;
  return *snap.info;
}

std::string dialerApp::currentListenerIDString() const {
  auto l = currentListener();
  return l ? l->id.toBase58() : "";
}

// Made on first use. A task should fetch this before it reads the current listener: if the
// listener changes in between, the context it holds is cancelled, whereas one fetched afterwards
// would miss that change.
ContextPtr dialerApp::listenerWakeChan() {
  std::lock_guard lock(listenerWakeMu_);
  if (!listenerWake_) listenerWake_ = tasks_->context()->child();
  return listenerWake_;
}

void dialerApp::wakeListenerWatchers() {
  ContextPtr old;
  {
    std::lock_guard lock(listenerWakeMu_);
    old = std::exchange(listenerWake_, tasks_->context()->child());
  }
  // Cancelled outside the lock, so code woken by it can call listenerWakeChan() without blocking
  // on this mutex, and finds the fresh context there. old is null when nobody has asked for one
  // yet.
  if (old) old->cancel("the aimed listener changed");
}

libp2p::Task<bool> dialerApp::waitPathCycle(ContextPtr ctx, std::chrono::steady_clock::duration d,
                                            ContextPtr wake) {
  // Sleeps on one context only, but the result comes from ctx, so a change of listener cuts the
  // wait short and still returns true.
  co_await sleepCtx(wake ? wake : ctx, d);
  co_return !ctx->cancelled();
}

// --- measurements --------------------------------------------------------------------------

void dialerApp::clearMeasuredChannels() {
  for (const auto& p : paths_) p->clearMeasured();
}

void dialerApp::clearOneMeasured(std::string_view name) {
  if (auto* p = path(name)) p->clearMeasured();
}

std::string dialerApp::channelNote(std::string_view name) const {
  auto* p = path(name);
  return p ? p->getNote() : "";
}

// (0, 0) also stands for an unknown path, so callers cannot tell it from one with no speed
// measured.
std::pair<double, double> dialerApp::channelSpeed(std::string_view name) const {
  auto* p = path(name);
  if (!p) return {0, 0};
  auto m = p->measured();
  return {m.up, m.down};
}

bool dialerApp::setPathProbePaused(std::string_view name, bool paused) {
  auto* p = path(name);
  return p && p->setProbePaused(paused);
}

std::string dialerApp::authCacheNote(std::string_view pathName, const libp2p::PeerId& peer) const {
  if (!deps_.auth) return "";
  return deps_.auth->authCacheNote(std::string(pathName), peer);
}

authnet::AuthPath dialerApp::authPath(const pathChannel& p) const {
  authnet::AuthPath a;
  a.name = p.name();
  a.host = p.host();
  // libp2p marks connections through a relay as limited, so relay paths have to allow them.
  a.allowLimited = isRelayPath(p.name());
  return a;
}

// --- identification ----------------------------------------------------------------------

namespace {

std::string hostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name it
  // had to shorten. On failure the host name stays empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(text::trimAsciiSpace(buf));
}

}  // namespace

// Works on its own copy of the request and keeps what the caller already filled in.
wire::RegistryReq dialerApp::identifyDialer(wire::RegistryReq req) const {
  if (req.hostname.empty()) req.hostname = hostName();
  if (req.os.empty()) req.os = access::describeOS();
  return req;
}

}  // namespace zv::dialer
