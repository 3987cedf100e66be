#include "client/listener/run_listener.h"

#include <mutex>

#include "client/api/webshell.h"
#include "client/listener/goodbye.h"
#include "client/listener/log_tail.h"
#include "client/listener/signal_presence.h"
#include "client/presence/listener_app.h"
#include "client/presence/ws_leg.h"
#include "core/logcenter/setup.h"
#include "core/proclog/proclog.h"

namespace zv::listener {

namespace {

// Runs its step when the scope ends, on every return path.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

}  // namespace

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
  static std::once_flag wsLeg;
  std::call_once(wsLeg, [] { addListenerLeg(webSocketLeg()); });
  auto app = startListener(ctx, sp);
  if (!app) return std::move(app).error();

  // The signal loop; on the way out the goodbye goes while the host is still up, then the
  // loop stops.
  auto presence = startSignalPresence(ctx, **app, {p.signal, p.web, p.tenant, p.region});
  OnExit goodbye{[&presence] {
    runGoodbye();
    presence.reset();
  }};

  api::listenerWeb web(app->get());
  registerLogTail(web);
  registerListenerRoutes(web, **app);
  registerRelaysRoute(web, *presence);
  launchListenerUI(ctx, p.mode, web, std::move(prebound));
  return {};
}

}  // namespace zv::listener
