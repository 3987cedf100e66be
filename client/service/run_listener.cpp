#include "client/service/run_listener.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>

#include "client/admin/ui_token.h"
#include "client/api/routes/routes.h"
#include "client/api/webshell.h"
#include "client/channels/channel_engine.h"
#include "client/channels/channel_socket.h"
#include "client/channels/channel_speed.h"
#include "client/contacts/contact_answers.h"
#include "client/files/transfers.h"
#include "client/frontend/builtin.h"
#include "client/logs/libp2p_log.h"
#include "client/measure/link_facts.h"
#include "client/measure/peer_speedtest.h"
#include "client/measure/relay_legs_service.h"
#include "client/measure/speed_history_store.h"
#include "client/node/ws_leg.h"
#include "client/presence/goodbye.h"
#include "client/presence/signal_loop.h"
#include "client/presence/signal_presence.h"
#include "client/service/listener_app.h"
#include "core/logcenter/setup.h"
#include "core/proclog/proclog.h"
#include "core/runtime/runtime.h"
#include "core/runtime/ticker.h"
#include "core/statedir/statedir.h"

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
void launchListenerUI(ContextPtr ctx, Runtime& rt, std::string_view mode, api::WebShell& shell,
                      api::listenerWeb& web, std::optional<http::Listener> prebound) {
  if (mode == kWindowMode) {
    proclog::Logf(
        "[listener] the native window is unavailable ({}); falling back to the browser UI",
        "this build has no native window on this platform");
    prebound.reset();
  }
  auto st = shell.runListenerWebUI(ctx, rt.executor(), web, std::move(prebound));
  if (!st) {
    proclog::Logf("[listener] web UI failed: {}", st.error().text);
    // Peers are still served; wait for the end of the process.
    proclog::Log("[listener] running, press Ctrl+C to stop");
    while (!ctx->cancelled()) ctx->sleepFor(std::chrono::hours(1));
    proclog::Log("[listener] shutdown signal received, exiting");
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

// Where packs are looked for and the choice is kept: the folder "ui" beside the program,
// then "ui" in the user's "halvik" configuration folder with the choice in "ui-pack" there;
// with a named state folder, "ui" and "ui-pack" in that folder instead (it is never mixed
// with the user's own configuration).
frontend::UIPacks::Options packOptions(const ListenerParams& p) {
  frontend::UIPacks::Options o;
  o.builtin = frontend::builtinUI();
  o.override = p.uiPack;
  o.log = [](std::string_view l) { proclog::Log(l); };
  o.out = [](std::string_view l) { std::printf("%.*s\n", int(l.size()), l.data()); };
  o.err = [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); };
  if (auto exe = statedir::ExecutableDir(); !exe.empty()) o.packDirs.push_back(exe + "/ui");
  if (p.paths.explicitFolder()) {
    if (auto ui = p.paths.path("ui")) o.packDirs.push_back(*ui);
    if (auto saved = p.paths.path("ui-pack")) o.savedChoice = *saved;
  } else if (auto cfg = statedir::UserConfigDir()) {
    o.packDirs.push_back(*cfg + "/halvik/ui");
    o.savedChoice = *cfg + "/halvik/ui-pack";
  }
  return o;
}

// The measurement stream goes the way chat's streams go (look-ups included); relayed
// connections are allowed.
measure::DialToDirFn measureDial(node::DialToDir& dialer) {
  return [&dialer](ContextPtr, libp2p::PeerId peer, std::string direction,
                   std::vector<std::string> protocols, libp2p::Clock::time_point deadline) {
    return dialer.zvDialToDir(std::move(peer), std::move(direction), std::move(protocols), true,
                              deadline);
  };
}

// The relays this listener holds reservations on, by peer id: display name and region.
measure::RelayLabels relayLabels(presence::SignalPresence& presence) {
  measure::RelayLabels labels;
  for (auto& row : presence.holds().uiRows(nullptr)) {
    labels.names[row.peer] = row.name;
    if (!row.region.empty()) labels.regions[row.peer] = row.region;
  }
  return labels;
}

// The speed-test results as the channel choice reads them.
std::vector<channels::RateRecord> rateRecords(const std::vector<speedtest::Record>& history) {
  std::vector<channels::RateRecord> out;
  out.reserve(history.size());
  for (const auto& r : history) {
    out.push_back(
        {.peer = r.Peer, .path = r.Path, .when = r.When, .upMib = r.UpMib, .downMib = r.DownMib});
  }
  return out;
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
  // The front door: sign-in, the UI session token, the packs and the branding of the page.
  auto signin = p.signin ? p.signin : std::make_shared<admin::SignIn>(systemClock());
  frontend::UIPacks packs(packOptions(p));
  frontend::Branding branding("Zarvane", std::string(frontend::programIcon()));
  api::WebShellSettings ws;
  ws.adminAddr = p.adminAddr;
  ws.admin = p.admin;
  ws.underService = p.underService;
  ws.pageMarks = p.paths;
  api::FrontDoor door;
  door.signin = signin.get();
  door.uiToken = admin::persistedUIToken(p.paths, [](std::string_view l) { proclog::Log(l); });
  door.packs = &packs;
  door.branding = &branding;
  api::WebShell shell(std::move(ws), std::move(door));

  // The management port is held before anything slow starts; it is announced (and the
  // browser opened) once the listener is up, so a start that fails says nothing of it.
  std::optional<http::Listener> prebound;
  if (p.mode == "webui") prebound = shell.prebindListenerWebUI();

  // The one runtime of the process's peer side: the host, the areas' background tasks and
  // the periodic work run on it. It stops last, after everything that uses it.
  Runtime rt(kRuntimeThreads, ctx);
  // The application object goes after the runtime has stopped (so no connection event or
  // stream still reaches it, and every coroutine still parked in the loop has been destroyed
  // while the object was alive) and before the runtime's io_context goes (its host's sockets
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
  sp.paths = p.paths;
  sp.port = p.port;
  sp.wsPort = p.wsPort;
  sp.web = p.web;
  sp.dirRoot = p.dirRoot;
  sp.room = p.room;
  sp.account = p.account;
  sp.onHost = [&p](const std::string& peerId) {
    std::string base = p.uploadBase.empty() ? p.web : p.uploadBase;
    logcenter::EnableReporting(base, peerId);
  };
  // The stack's hole-punch lines and relay-client errors go through the libp2p log bridge.
  sp.reach.punch.log = logs::libp2pLogHook("p2p-holepunch", logs::LogLevel::kDebug);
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
  presenceDeps.registration = [a = app.get()](presence::RegisterFacts& f) {
    a->addRegistrationFields(f);
  };
  presenceDeps.sinks = app->registerSinks();
  presenceDeps.relayLog = logs::libp2pLogHook("p2p-circuit", logs::LogLevel::kError);
  if (auto* account = app->account()) {
    presenceDeps.assertion = [account] { return account->currentAssert(); };
    presenceDeps.putRoster = [account](const std::vector<wire::RosterEntry>& rows) {
      account->putRoster(rows);
    };
  }
  presenceDeps.noteWarning = [b = &app->banner()](const wire::RegistryResp* r) {
    b->noteSignalWarning(r);
  };
  // The identity clash is looked for once, before the first signal connection.
  if (auto key = p.paths.identityKeyPath("listener_identity.key")) {
    app->banner().checkIdentityClash(*key);
  }
  auto presence = presence::startSignalPresence(app->tasks(), std::move(presenceDeps),
                                                {p.signal, p.web, p.tenant, p.region});
  // From now on the areas' look-ups (chat's "where") ask this signal.
  app->presence().attach(presence.get());
  auto legs = std::make_unique<measure::RelayLegsService>(app->tasks(), app->hostPtr(),
                                                          presence->holds(), app->gate());
  auto peerSpeed = std::make_unique<measure::zvSpeedState>(measure::PeerSpeedDeps{
      .tasks = app->tasks(),
      .clock = app->clock(),
      .gate = app->gate(),
      .dial = measureDial(app->dialer()),
      .ensureAddrs = [l = &app->lookup()](ContextPtr, libp2p::PeerId peer,
                                          libp2p::Clock::time_point) -> libp2p::Task<Status> {
        co_await l->ensureAddrs(std::move(peer));
        co_return Status{};
      },
      .log = [](std::string_view l) { proclog::Log(l); },
  });
  auto& totals = app->measure().totals;
  Ticker::start(app->tasks(), "totals line", {.period = std::chrono::seconds(30)}, [&totals] {
    proclog::Log(presence::totalsLine(totals.totalFrames.load(), totals.totalBytes.load()));
  });
  // The channel engine: outbound paths toward the peer of the open conversation. Its
  // measured choice reads the past speed-test results of the state folder.
  dialer::zvRelayBook relayMemory;
  relayMemory.load(app->paths());
  speedtest::State speedHistory(measure::kDefaultSpeedTestSize);
  measure::loadSpeedHistory(speedHistory, app->paths());
  std::unique_ptr<channels::zarvaneChannels> engine;
  {
    channels::EngineDeps deps;
    deps.host = app->hostPtr();
    deps.paths = app->paths();
    deps.clock = &app->clock();
    deps.tasks = &app->tasks();
    deps.blocking = &rt.blocking();
    deps.relayMemory = &relayMemory;
    deps.ensureAddrs = [l = &app->lookup()](ContextPtr, libp2p::PeerId peer) {
      return l->ensureAddrs(std::move(peer));
    };
    deps.installHandlers = [a = app.get()](libp2p::Host& h, const std::string& path) {
      a->installPathHandlers(h, path);
    };
    deps.countBytes = app->peerByteCounter();
    deps.history = [h = &speedHistory] { return rateRecords(h->History()); };
    deps.linePeers = [a = app.get()] {
      std::vector<std::string> peers;
      for (const auto& m : a->chat().state().Snapshot().messages) peers.push_back(m.peer);
      return peers;
    };
    engine = channels::zarvaneChannels::start(std::move(deps),
                                              {p.signal, p.web, p.tenant, p.region, p.channels});
  }
  // From now on chat and the measurement open their streams over its channels, the open
  // conversation aims it and the signal's answers feed it the listeners' relay legs.
  app->engine().attach(engine.get(), app->tasks().context());
  // On the way out the goodbye goes while the host is still up, then the engine, the
  // measurement and the loop stop, then the application object's tasks and host.
  OnExit goodbye{[&] {
    presence::runGoodbye();
    app->engine().detach();
    engine.reset();
    legs.reset();
    peerSpeed.reset();
    app->presence().detach();
    presence.reset();
    app->stop();
  }};

  // The channel speed test: goes before the engine (declared after its exit step).
  channels::zvChanSpeed chanSpeed(channels::ChanSpeedDeps{
      .withEngine =
          [a = app.get()](const std::function<void(channels::zarvaneChannels*)>& fn) {
            a->engine().use(fn);
          },
      .state = &speedHistory,
      .hold = [a = app.get()](std::string label) { return a->gate().hold(std::move(label)); },
      .release = [a = app.get()] { a->gate().release(); },
      .peerTestRunning = [ps = peerSpeed.get()] { return ps->running(); },
      .tasks = &app->tasks()});

  api::listenerWeb web;
  registerListenerRoutes(web, *app, {presence.get(), [l = legs.get()] { return l; }, p.web});
  registerLangRoute(web, app->settings());
  api::registerPeerMeasureRoutes(
      web, *peerSpeed,
      [a = app.get(), pr = presence.get()](const libp2p::PeerId& peer) {
        std::vector<measure::PathHost> paths;
        a->engine().use([&paths](channels::zarvaneChannels* e) {
          if (!e) return;
          for (const auto& p : e->dialer().paths()) paths.push_back({p->name(), p->host()});
        });
        return measure::linkAnswer(a->host(), peer, relayLabels(*pr),
                                   a->seenAddrs().get(peer.toBase58()), a->clock().now(), paths);
      },
      &chanSpeed);
  // The channel socket: the windows' live view of the channels, the conversation, the
  // transfers and the knocks, with its watcher; and, for the native window, its loopback
  // server. Both stop before the engine and the areas they read.
  auto withEngine = [a = app.get()](const std::function<void(channels::zarvaneChannels*)>& fn) {
    a->engine().use(fn);
  };
  channels::zvChannelSocket socket(channels::SocketDeps{
      .clock = &app->clock(),
      .withEngine = withEngine,
      .measuring = [a = app.get()] { return a->gate().holder(); },
      .knocks = [a = app.get()] { return contacts::buildZvKnocks(a->contacts().contacts()); },
      .transfers =
          [a = app.get()](const std::string& peer) {
            if (peer.empty()) return files::transferListingJson("", {});
            return a->files().sends().transfers(peer);
          },
      .conversation =
          [a = app.get()](const std::string& peer) { return a->chat().conversationView(peer); },
      .log = [](std::string_view l) { proclog::Log(l); }});
  api::ZvLoopbackServer loopback;
  TaskGroup socketTasks(rt.executor(), app->tasks().context(),
                        [](std::string_view line) { proclog::Log(line); });
  OnExit stopSocket{[&] {
    app->engine().setSocketsAim(nullptr);
    loopback.stop();
    socketTasks.stop("channel socket closing");
    socketTasks.join();
  }};
  socket.startWatcher(socketTasks);
  app->engine().setSocketsAim([&socket] { return socket.viewers().count() > 0; });
  if (p.loopbackSocket || p.mode == kWindowMode) {
    auto st = loopback.start(rt.executor(), socket, [a = app.get()](http::Mux& mux) {
      api::registerMediaTicketRoute(mux, a->media());
      mux.handle("/api/peers/vnc/ws", [](const http::Request&, http::Response& w) {
        w.error(404, "404 page not found: remote desktop is not available in this build");
      });
    });
    if (!st) {
      proclog::Logf("[zarvane] no loopback channel socket ({}); the channel row will poll",
                    st.error().text);
    }
  }
  api::registerChannelRoutes(web, {.withEngine = withEngine,
                                   .measuring = [a = app.get()] { return a->gate().holder(); },
                                   .windows = [&socket] { return socket.viewers().count(); },
                                   .changed = [&socket] { socket.pushAll(); }});
  api::registerChannelSocketRoutes(web, socket, [&loopback] { return loopback.wsBase(); });
  api::registerUIPackRoutes(web, packs, [](std::string_view l) { proclog::Log(l); });
  launchListenerUI(ctx, rt, p.mode, shell, web, std::move(prebound));
  return {};
}

}  // namespace zv::service
