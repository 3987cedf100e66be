#include "client/service/listener_app.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/access/allowlist_store.h"
#include "client/access/permit_protocol.h"
#include "client/api/routes/routes.h"
#include "client/authnet/listener_access.h"
#include "client/chat/chat_area.h"
#include "client/node/identity_key.h"
#include "client/node/listener_host.h"
#include "core/configfile/configfile.h"
#include "core/logcenter/events.h"
#include "core/proclog/proclog.h"
#include "core/room/room.h"
#include "core/runtime/ticker.h"
#include "core/text/space.h"
#include "p2p/base/p2p.h"

namespace zv::service {
namespace {

// Spaces, tabs and line ends only.
std::string trimmed(std::string_view s) { return std::string(text::trimBytes(s, " \t\r\n")); }

}  // namespace

listenerApp::~listenerApp() { stop(); }

void listenerApp::stop() {
  if (chat_) chat_->area().stop();
  if (tasks_ && !tasks_->stopped()) {
    tasks_->stop("listener closing");
    if (!tasks_->join(std::chrono::seconds(2))) {
      std::string left;
      for (const auto& n : tasks_->running()) left += (left.empty() ? "" : ", ") + n;
      proclog::Logf("[listener] background tasks did not stop in time: {}", left);
      tasks_->join();
    }
  }
  stats::setUsageHook({});
  if (reach_) reach_->stop();
  if (host_) {
    if (peerWatch_) host_->unsubscribe(std::exchange(peerWatch_, 0));
    host_->close();
  }
}

Result<std::unique_ptr<listenerApp>> startListener(Runtime& rt, ContextPtr ctx,
                                                   const startParams& p) {
  std::unique_ptr<listenerApp> app(new listenerApp());
  app->clock_ = &p.clock.get();
  app->seen_ = std::make_unique<machines::zvSeenAddrs>(*app->clock_);
  app->paths_ = p.paths;
  app->tasks_ = std::make_unique<TaskGroup>(rt.executor(), ctx,
                                            [](std::string_view line) { proclog::Log(line); });
  const ContextPtr& appCtx = app->tasks_->context();

  // Writes a crash cut short left temporary files behind; nothing writes there yet.
  for (const auto& folder : {p.paths.path("x"), p.paths.identityKeyPath("x")}) {
    if (!folder) continue;
    const std::string dir = std::filesystem::path(*folder).parent_path().string();
    for (const auto& name : configfile::SweepTemporaries(dir.empty() ? "." : dir)) {
      proclog::Logf("[listener] removed {} in {}, left by a write that did not finish", name, dir);
    }
  }

  // The identity and the host.
  auto identity = node::loadOrCreateListenerIdentity(p.paths, app->clock_->now());
  if (!identity.key) {
    proclog::Logf("[listener] no stable identity this run ({}); dialers will see a new machine",
                  identity.key.error().text);
  }
  app->identityErr_ = identity.warning;
  auto host = node::newListenerHost(rt.executor(), p.port, p.wsPort, p.standardPort,
                                    identity.key ? &*identity.key : nullptr);
  if (!host) return wrap(std::move(host).error(), "listener: failed to start host");
  app->host_ = std::move(host).value();
  p2p::LogHostAddrs(*app->host_, "[listener]");
  node::reportWSLeg(*app->host_, p.wsPort);
  p2p::LogConnEvents(*app->host_);
  if (p.onHost) p.onHost(app->peerId());
  logcenter::LogRole("listener", "runtime", "listener.started", "listener runtime started",
                     {{"peer", app->peerId()}, {"web_url", trimmed(p.web)}});

  // Settings and the shared folder.
  const std::string prefsPath = node::resolveListenerDirPrefsPath(p.paths);
  node::listenerDirPrefs prefs;
  if (auto loaded = node::loadListenerDirPrefs(prefsPath); loaded) {
    prefs = std::move(loaded).value();
  } else {
    proclog::Logf("[listener] load dir prefs failed: {}", loaded.error().text);
  }
  const std::string flagRoot = trimmed(p.dirRoot);
  std::string choice =
      (flagRoot == "." && !trimmed(prefs.current).empty()) ? prefs.current : p.dirRoot;
  auto root = node::resolveListenerDirRoot(choice);
  if (!root && trimmed(choice) != flagRoot) root = node::resolveListenerDirRoot(p.dirRoot);
  if (!root) return wrap(std::move(root).error(), "listener");
  proclog::Logf("[listener] dir share root: {}", *root);
  app->settings_ = std::make_unique<node::Settings>(prefsPath, prefs);
  node::Settings& settings = *app->settings_;
  settings.setDirRoot(*root);

  // Usage counters, fed through the process-wide hook, saved every 30 s and at the end.
  app->usage_ = std::make_unique<stats::relayUsage>(stats::usagePathFor(p.paths, "listener"));
  stats::setUsageHook([u = app->usage_.get()](std::string_view ch, std::uint64_t up,
                                              std::uint64_t down) { u->add(ch, up, down); });
  Ticker::start(*app->tasks_, "usage saver", {.period = stats::kUsageSaveEvery, .finalStep = true},
                [u = app->usage_.get()] { u->saveIfDirty(); });

  // The device circle: a first run makes one.
  std::string token = trimmed(p.room);
  if (token.empty()) token = trimmed(prefs.room);
  bool save = false;
  if (token.empty() && !node::listenerPrefsExist(prefsPath)) {
    if (auto made = room::GenerateToken(); made) {
      proclog::Log(
          "[listener] first run: created a device circle; invite your other devices from the "
          "Web UI");
      token = *made;
      save = true;
    } else {
      proclog::Logf(
          "[listener] could not create a device circle ({}); this machine will be publicly "
          "visible",
          made.error().text);
    }
  }
  settings.setRoom(token);
  settings.setRoomName(prefs.room_name);
  settings.setServerName(prefs.server_name);

  // The allowlist, with access control on; peers count for the user proven on them.
  access::AuthManager::Options authOpts;
  authOpts.accessControl = true;
  authOpts.path = access::listenerAuthAllowlistPath(p.paths);
  app->auth_ = std::make_unique<access::AuthManager>(std::move(authOpts));
  auto userIdFor = [a = app->auth_.get()](const std::string& peer) {
    return a->UserIDForConn(peer);
  };

  // Feature switches and the capability registry: one entry per area with a service behind
  // its capability. The switches are saved beside the settings.
  app->capabilities_ =
      std::make_unique<features::CapabilityRegistry>([&settings] { return settings.save(); });
  features::CapabilityRegistry& caps = *app->capabilities_;
  caps.features().load(prefs.features, prefs.default_grants);
  settings.addSaver([&caps](node::listenerDirPrefs& out) {
    if (auto f = caps.features().switches()) out.features.insert(f->begin(), f->end());
    if (auto d = caps.features().defaults()) out.default_grants.insert(d->begin(), d->end());
  });
  caps.add({.cap = "files",
            .facts = [&settings](features::serviceState& s) { s.filesOff = settings.filesOff(); },
            .follow = [&settings](bool on) { settings.setFilesOff(!on); }});

  // Address look-up through the signal (attached later by runListener) and stream opening
  // by direction on the listener host.
  app->lookup_ = std::make_unique<presence::PeerLookup>(presence::PeerLookup::Deps{
      .host = app->host_,
      .asker = [slot = &app->presence_] { return slot->asker(); },
      .noteSeen = [seen = app->seen_.get()](
                      const wire::RegistryListEntry& e) { seen->note(e.peer, e.observed); }});
  app->dialer_ = std::make_unique<node::DialToDir>(
      app->host_,
      node::AddrLookups{
          .ensureAddrs = [l = app->lookup_.get()](libp2p::PeerId p) { return l->ensureAddrs(p); },
          .lookAgain = [l = app->lookup_.get()](libp2p::PeerId p) { return l->lookAgain(p); }});

  // Chat: the conversation, its history and outbox, and the chat protocol. Its capability
  // follows the chat switch; the outbox is looked at every 5 s, the own-account circle 3 s
  // after start and then every 20 s.
  app->chat_ = std::make_unique<ChatService>(ChatService::Deps{.auth = *app->auth_,
                                                               .presence = app->presence_,
                                                               .peers = app->peers_,
                                                               .dialer = *app->dialer_,
                                                               .ownPeerId = app->peerId(),
                                                               .tasks = *app->tasks_,
                                                               .blocking = rt.blocking(),
                                                               .clock = *app->clock_,
                                                               .paths = p.paths});
  chat::ChatArea& chat = app->chat_->area();
  chat.start();
  caps.add({.cap = "chat",
            .facts = [&settings](features::serviceState& s) { s.chatOff = settings.chatOff(); },
            .follow = [&settings](bool on) { settings.setChatOff(!on); }});
  Ticker::startAsync(*app->tasks_, "chat outbox", {.period = chat::ChatArea::kOutboxEvery},
                     [&chat] { return chat.outboxPass(); });
  Ticker::startAsync(*app->tasks_, "chat circle",
                     {.period = chat::Circle::kPassEvery, .first = chat::Circle::kFirstPass},
                     [&chat] { return chat.circlePass(); });

  if (save) (void)settings.save();  // a failure is logged; the run goes on

  // Peer counters and the stream handlers.
  app->peerWatch_ = stats::watchPeerConnections(
      *app->host_, app->peers_,
      [userIdFor](const libp2p::PeerId& peer) { return userIdFor(peer.toBase58()); });
  if (!token.empty()) {
    proclog::Logf("[listener] room: {} (visible only to dialers with the same token)",
                  room::ShortLabel(token));
  }
  proclog::Logf(
      "[listener] access control ON: {} authorized device(s); others need an invite or your "
      "approval",
      app->auth_->AuthorizedUsers().size());
  // The authorisation handshake and standing permissions.
  authnet::ListenerAccess::Deps access;
  access.offered = [&caps](std::string_view cap) { return caps.capabilityOffered(cap); };
  access.facts = [&caps] {
    const features::serviceState s = caps.services();
    access::OfferFacts f;
    f.featureEnabled = [&caps, s](std::string_view cap) {
      return caps.features().featureEnabled(cap, s);
    };
    f.filesOn = !s.filesOff;
    f.chatOff = s.chatOff;
    f.terminalSupported = access::terminalSupportedHere();
    return f;
  };
  access.decisions = &rt.blocking();
  // Handshake and permit outcomes go to the run log of the session.
  access.event = [](const access::RunEvent& e) {
    logcenter::Data data;
    for (const auto& [k, v] : e.fields) data.emplace(k, v);
    logcenter::LogRole(e.role, e.scope, e.event, e.message, data);
  };
  access.resolveConn = [a = app.get()](const std::string& peer, const std::string& user) {
    a->peers().resolveConn(peer, user);
  };
  app->access_ = std::make_unique<authnet::ListenerAccess>(*app->auth_, std::move(access));

  // The stream-handler table: each area's rows, the permit protocol and both handshake
  // versions after every other row. A row with a capability runs only for a peer with a live
  // session whose grant covers it while the capability is offered.
  app->streams_.add(measure::measureStreamRows(app->measure_));
  app->streams_.add(chat.streamRows());
  app->streams_.add(app->access_->streamRows(app->host_->id()));
  p2p::StreamGate gate;
  gate.allowed = [&caps, a = app->auth_.get(), clock = app->clock_](
                     const libp2p::PeerId& peer,
                     std::string_view cap) -> std::pair<bool, std::string> {
    const std::string conn = peer.toBase58();
    if (!a->connAllowed(conn)) return {false, "unauthorized: pair or get approved first"};
    auto offered = caps.capabilityOffered(cap);
    if (!offered.first) return offered;
    if (!a->UserGrant(a->UserIDForConn(conn), cap).live(unixSeconds(clock->now()))) {
      return {false, "not permitted"};
    }
    return {true, ""};
  };
  gate.refused = [](const libp2p::PeerId& peer, std::string_view protocol, std::string_view why) {
    proclog::Logf("[listener] refused {} from {}: {}", protocol, peer.toBase58(), why);
  };
  app->streams_.install(*app->host_, gate);
  app->rowGate_ = std::move(gate);
  // Port mapping and hole punching last: a start that fails before this point ends at once,
  // without waiting for the gateway search.
  app->reach_ = node::startListenerReach(appCtx, app->host_, rt.blocking(), p.reach);
  return app;
}

void listenerApp::installPathHandlers(libp2p::Host& pathHost) const {
  p2p::HandlerTable rows;
  for (const auto& r : streams_.rows()) {
    if (isPathProtocol(r.protocol)) rows.add(r);
  }
  rows.install(pathHost, rowGate_);
}

bool isPathProtocol(std::string_view protocol) {
  return protocol == "/halvik/chat/1.0.0" || protocol == "/halvik/file/1.0.0" ||
         protocol == "/halvik/file/1.1.0";
}

void registerListenerRoutes(api::listenerWeb& web, listenerApp& app) {
  api::registerIdentityRoutes(web, app.paths(), [&app] { return app.peerId(); });
  api::registerRelayUsageRoute(web, &app.usage());
  api::registerFeatureAPI(web, app.capabilities());
  api::registerPermitAPI(web, app.access().queues());
  api::registerApprovalAPI(web, app.access().queues(), app.clock());
  api::registerChatRoutes(web, app.chat());
}

}  // namespace zv::service
