#include "client/service/run_listener.h"

#include <atomic>
#include <cctype>
#include <functional>

#include "client/api/routes/routes.h"
#include "client/api/webshell.h"
#include "client/measure/relay_legs_service.h"
#include "client/node/ws_leg.h"
#include "client/presence/goodbye.h"
#include "client/presence/signal_loop.h"
#include "client/presence/signal_presence.h"
#include "client/service/listener_app.h"
#include "core/logcenter/setup.h"
#include "core/proclog/proclog.h"
#include "core/runtime/runtime.h"
#include "core/runtime/ticker.h"

namespace zv::service {

namespace {

// Runs its step when the scope ends, on every return path.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

constexpr int kRuntimeThreads = 4;
// How long the background tasks get to end at shutdown.
constexpr auto kShutdownLimit = std::chrono::seconds(2);

// Runs the front end for the mode: the native window (unavailable here: it falls back to the
// browser mode) or the browser mode, which serves until ctx ends. When serving fails the
// listener goes on without a user interface until ctx ends.
void launchListenerUI(ContextPtr ctx, std::string_view mode, api::listenerWeb& web,
                      std::optional<http::Listener> prebound) {
  if (mode == kWindowMode) {
    proclog::Logf(
        "[listener] the native window is unavailable ({}); falling back to the browser UI",
        "this build has no native window on this platform");
    prebound.reset();
  }
  auto st = api::runListenerWebUI(ctx, web, std::move(prebound));
  if (!st) {
    proclog::Logf("[listener] web UI failed: {}", st.error().text);
    // Peers are still served; wait for the end of the process.
    while (!ctx->cancelled()) ctx->sleepFor(std::chrono::hours(1));
  }
}

// The interface language the web application asks for ("/api/lang"), kept for the run, and
// the window title beside it: the product name and the name this machine shows.
void registerLangRoute(api::listenerWeb& web, node::Settings& settings) {
  auto zh = std::make_shared<std::atomic<bool>>(false);
  api::LangDeps d;
  d.setLanguage = [zh](std::string_view value) {
    std::string v(value);
    for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (v != "en" && v != "zh") return false;
    return zh->exchange(v == "zh") != (v == "zh");
  };
  d.language = [zh] { return std::string(zh->load() ? "zh" : "en"); };
  d.title = [&settings] {
    const std::string host = settings.currentServerName();
    return host.empty() ? std::string("Zarvane") : "Zarvane \u00b7 " + host;
  };
  api::registerLangRoute(web, std::move(d));
}

}  // namespace

Status runListener(ContextPtr ctx, const ListenerParams& p) {
  OnExit closeRunLog{[ctx] {
    proclog::Logf("[listener] stopping: {}",
                  ctx->cancelled() ? ctx->reason() : "the front end ended");
    if (auto st = logcenter::Close(); !st) {
      proclog::Logf("[listener] closing the run log: {}", st.error().text);
    }
  }};
  // The management port is held before anything slow starts, so the page can open early.
  std::optional<http::Listener> prebound;
  if (p.mode == "webui") prebound = api::prebindListenerWebUI();

  // The one runtime of the process's peer side: the host, the areas' background tasks and
  // the periodic work run on it. It stops last, after everything that uses it.
  Runtime rt(kRuntimeThreads, ctx);
  // The application object goes after the runtime has stopped (so no connection event or
  // stream still reaches it) and before the runtime's io_context goes (its host's sockets
  // belong to it).
  std::unique_ptr<listenerApp> app;
  OnExit dropApp{[&app] { app.reset(); }};
  OnExit stopRuntime{[&rt] {
    std::string left;
    for (const auto& n : rt.shutdown(kShutdownLimit)) left += (left.empty() ? "" : ", ") + n;
    if (!left.empty()) proclog::Logf("[listener] background tasks did not stop in time: {}", left);
  }};

  // The host and the application object; the run-log upload is switched on as soon as the
  // host's peer id is known. Upload goes to the chosen base, else to the registry web address.
  startParams sp;
  sp.port = p.port;
  sp.wsPort = p.wsPort;
  sp.web = p.web;
  sp.dirRoot = p.dirRoot;
  sp.room = p.room;
  sp.onHost = [&p](const std::string& peerId) {
    std::string base = p.uploadBase.empty() ? p.web : p.uploadBase;
    logcenter::EnableReporting(base, peerId);
  };
  node::clearListenerLegs();
  node::addListenerLeg(node::webSocketLeg());
  auto started = startListener(rt, ctx, sp);
  if (!started) return std::move(started).error();
  app = std::move(started).value();

  // The signal presence, the relay-leg measurement over its reservation table (first pass
  // 25 s later) and the totals line every 30 s.
  presence::SignalPresenceDeps presenceDeps;
  presenceDeps.host = app->hostPtr();
  presenceDeps.room = [s = &app->settings()] { return s->roomID(); };
  presenceDeps.machineName = [s = &app->settings()] { return s->serverName(); };
  presenceDeps.blocking = &rt.blocking();
  presenceDeps.log = app->log();
  auto presence = presence::startSignalPresence(app->tasks(), std::move(presenceDeps),
                                                {p.signal, p.web, p.tenant, p.region});
  auto legs = std::make_unique<measure::RelayLegsService>(app->tasks(), app->hostPtr(),
                                                          presence->holds(), app->gate());
  auto& totals = app->measure().totals;
  Ticker::start(app->tasks(), "totals line", {.period = std::chrono::seconds(30)}, [&totals] {
    proclog::Log(presence::totalsLine(totals.totalFrames.load(), totals.totalBytes.load()));
  });
  // On the way out the goodbye goes while the host is still up, then the measurement and the
  // loop stop, then the application object's tasks and host.
  OnExit goodbye{[&] {
    presence::runGoodbye();
    legs.reset();
    presence.reset();
    app->stop();
  }};

  api::listenerWeb web;
  registerListenerRoutes(web, *app, {presence.get(), [l = legs.get()] { return l; }, p.web});
  registerLangRoute(web, app->settings());
  launchListenerUI(ctx, p.mode, web, std::move(prebound));
  return {};
}

}  // namespace zv::service
