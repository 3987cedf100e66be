#include "client/service/listener_app.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/access/allowlist_store.h"
#include "client/access/machine_kind.h"
#include "client/access/permit_protocol.h"
#include "client/accounts/mail_codes.h"
#include "client/accounts/roster_push.h"
#include "client/api/routes/routes.h"
#include "client/authnet/listener_access.h"
#include "client/chat/chat_area.h"
#include "client/media/media_area.h"
#include "client/node/identity_key.h"
#include "client/node/listener_host.h"
#include "client/presence/signal_presence.h"
#include "client/update/release_relay.h"
#include "core/buildinfo/buildinfo.h"
#include "core/configfile/configfile.h"
#include "core/logcenter/events.h"
#include "core/proclog/proclog.h"
#include "core/room/room.h"
#include "core/runtime/ticker.h"
#include "core/text/space.h"
#include "p2p/base/p2p.h"

namespace zv::service {
namespace {

// A direct connection to the peer over the addresses the host knows that do not go through a
// relay, unless one is there already.
libp2p::Task<bool> connectDirectly(libp2p::HostPtr host, libp2p::PeerId peer,
                                   libp2p::Clock::time_point deadline) {
  std::vector<libp2p::Multiaddr> direct;
  for (auto& a : host->peerStore().addrs(peer)) {
    if (a.toString().find("/p2p-circuit") == std::string::npos) direct.push_back(std::move(a));
  }
  if (direct.empty()) co_return false;
  auto connecting = host->connect(peer, std::move(direct), deadline);
  auto c = co_await std::move(connecting);
  co_return c.ok() && !(*c)->limited();
}

auto connectTo(libp2p::HostPtr host) {
  return [host](libp2p::PeerId peer, libp2p::Clock::time_point deadline) {
    return connectDirectly(host, std::move(peer), deadline);
  };
}

// Spaces, tabs and line ends only.
std::string trimmed(std::string_view s) { return std::string(text::trimBytes(s, " \t\r\n")); }

// The attachments of the conversation's lines, oldest first, as the media area walks them.
media::ConversationFiles attachedFiles(const chat::State& lines) {
  return [&lines](const media::AttachmentVisitor& visit) {
    bool done = false;
    lines.VisitLines([&](const chat::MessageEntry& m, std::uint64_t) {
      if (done || !m.attach) return;
      done = visit({.peer = m.peer, .path = m.attach->path, .isDir = m.attach->isDir});
    });
  };
}

// The process's working directory: relative attachment paths and "sent" are taken from it.
std::string workingDir() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace

listenerApp::~listenerApp() {
  stop();
  std::lock_guard lock(byteTarget_->mu);
  byteTarget_->app = nullptr;
}

void listenerApp::stop() {
  if (chat_) chat_->area().stop();
  if (tasks_ && !tasks_->stopped()) {
    tasks_->stop("listener closing");
    if (!tasks_->join(std::chrono::seconds(2))) {
      std::string left;
      for (const auto& n : tasks_->running()) left += (left.empty() ? "" : ", ") + n;
      if (log_) log_("[listener] background tasks did not stop in time: " + left);
      tasks_->join();
    }
  }
  if (reach_) reach_->stop();
  if (host_) {
    if (peerWatch_) host_->unsubscribe(std::exchange(peerWatch_, 0));
    if (connLog_) host_->unsubscribe(std::exchange(connLog_, 0));
    host_->close();
  }
}

void listenerApp::endWhatCapabilityAllowed(std::string_view userId, std::string_view cap) {
  capabilities_->endWhatCapabilityAllowed(userId, cap);
}

Result<std::unique_ptr<listenerApp>> startListener(Runtime& rt, ContextPtr ctx,
                                                   const startParams& p) {
  std::unique_ptr<listenerApp> app(new listenerApp());
  app->clock_ = &p.clock.get();
  app->seen_ = std::make_unique<machines::zvSeenAddrs>(*app->clock_);
  app->paths_ = p.paths;
  app->log_ = p.log ? p.log : LogHook([](std::string_view line) { proclog::Log(line); });
  const LogHook& log = app->log_;
  app->tasks_ = std::make_unique<TaskGroup>(rt.executor(), ctx, log);
  const ContextPtr& appCtx = app->tasks_->context();

  // Writes a crash cut short left temporary files behind; nothing writes there yet.
  for (const auto& folder : {p.paths.path("x"), p.paths.identityKeyPath("x")}) {
    if (!folder) continue;
    const std::string dir = std::filesystem::path(*folder).parent_path().string();
    for (const auto& name : configfile::SweepTemporaries(dir.empty() ? "." : dir)) {
      log(fmt::format("[listener] removed {} in {}, left by a write that did not finish", name,
                      dir));
    }
  }

  // The identity and the host.
  auto identity = node::loadOrCreateListenerIdentity(p.paths, app->clock_->now());
  if (!identity.key) {
    log(fmt::format("[listener] no stable identity this run ({}); dialers will see a new machine",
                    identity.key.error().text));
  }
  app->identityErr_ = identity.warning;
  auto host = node::newListenerHost(rt.executor(), p.port, p.wsPort, p.standardPort,
                                    identity.key ? &*identity.key : nullptr);
  if (!host) return wrap(std::move(host).error(), "listener: failed to start host");
  app->host_ = std::move(host).value();
  p2p::LogHostAddrs(*app->host_, "[listener]", log);
  node::reportWSLeg(*app->host_, p.wsPort);
  app->connLog_ = p2p::LogConnEvents(*app->host_, log);
  if (p.onHost) p.onHost(app->peerId());
  logcenter::LogRole("listener", "runtime", "listener.started", "listener runtime started",
                     {{"peer", app->peerId()}, {"web_url", trimmed(p.web)}});

  // Settings: the shared folder, the circle (a first run makes one) and the names.
  const std::string prefsPath = node::resolveListenerDirPrefsPath(p.paths);
  const node::StartPrefs loaded =
      node::loadListenerPrefsAtStart(prefsPath, app->clock_->now(), log);
  auto start = node::startupSettings({p.dirRoot, p.room}, loaded, room::GenerateToken, log);
  if (!start) return std::move(start).error();
  app->settings_ = std::make_unique<node::Settings>(prefsPath, start->values, loaded.prefs, log);
  node::Settings& settings = *app->settings_;
  const node::listenerDirPrefs& prefs = loaded.prefs;
  const std::string token = settings.roomToken();

  // Usage counters, fed by the traffic counts, saved every 30 s and at the end.
  app->usage_ = std::make_unique<stats::relayUsage>(stats::usagePathFor(p.paths, "listener"));
  app->traffic_ = std::make_unique<stats::trafficTracker>(
      [u = app->usage_.get()](std::string_view ch, std::uint64_t up, std::uint64_t down) {
        u->add(ch, up, down);
      });
  Ticker::start(*app->tasks_, "usage saver", {.period = stats::kUsageSaveEvery, .finalStep = true},
                [u = app->usage_.get()] { u->saveIfDirty(); });

  // The allowlist, with access control on; peers count for the user proven on them.
  access::AuthManager::Options authOpts;
  authOpts.accessControl = true;
  authOpts.path = access::listenerAuthAllowlistPath(p.paths);
  authOpts.log = log;
  app->auth_ = std::make_unique<access::AuthManager>(std::move(authOpts));
  auto userIdFor = [a = app->auth_.get()](const std::string& peer) {
    return a->UserIDForConn(peer);
  };

  // Feature switches and the capability registry: one entry per area with a service behind
  // its capability. The switches are saved beside the settings. Taking a capability away
  // also ends the streams of it that are running.
  app->capabilities_ = std::make_unique<features::CapabilityRegistry>(
      [&settings] { return settings.save(); },
      [live = app->live_](std::string_view userId, std::string_view cap) {
        live->end(userId, cap);
      });
  features::CapabilityRegistry& caps = *app->capabilities_;
  caps.features().load(prefs.features, prefs.default_grants);
  settings.addSaver([&caps](node::listenerDirPrefs& out) {
    if (auto f = caps.features().switches()) out.features.insert(f->begin(), f->end());
    if (auto d = caps.features().defaults()) out.default_grants.insert(d->begin(), d->end());
  });
  caps.add({.cap = "files",
            .facts = [&settings](features::serviceState& s) { s.filesOff = settings.filesOff(); },
            .follow = [&settings](bool on) { settings.setFilesOff(!on); }});

  // Address look-up through the signal and stream opening by direction: over the channel
  // engine's channel for the aimed peer, else on the listener host (the presence and the
  // engine are attached later by runListener). A learned entry's sealing key goes to the held
  // mail's keyring; look-ups start only once runListener attaches the presence, after the
  // contacts service below exists.
  app->lookup_ = std::make_unique<presence::PeerLookup>(presence::PeerLookup::Deps{
      .host = app->host_,
      .asker = [slot = &app->presence_] { return slot->asker(); },
      .learnKey =
          [a = app.get()](const wire::RegistryListEntry& e) {
            if (a->contacts_) a->contacts_->learnKey(e);
          },
      .noteSeen = [seen = app->seen_.get()](
                      const wire::RegistryListEntry& e) { seen->note(e.peer, e.observed); },
      .learnRelayLegs =
          [engine = &app->engine_](const std::vector<wire::RegistryListEntry>& all) {
            engine->learnRelayLegs(all);
          }});
  app->dialer_ = std::make_unique<node::DialToDir>(
      app->host_,
      node::AddrLookups{
          .ensureAddrs = [l = app->lookup_.get()](libp2p::PeerId p) { return l->ensureAddrs(p); },
          .lookAgain = [l = app->lookup_.get()](libp2p::PeerId p) { return l->lookAgain(p); }},
      [engine = &app->engine_](libp2p::PeerId peer, std::string direction,
                               std::vector<std::string> protocols) {
        return engine->streamTo(std::move(peer), std::move(direction), std::move(protocols));
      },
      app->peerByteCounter());

  // The account: its client and sign-in file, the assertion renewed every 10 minutes, the
  // binding kept hourly, the signal's roster pushes. Only with an account service.
  app->banner_ = std::make_unique<accounts::Banner>(log);
  auto askBlocking = [slot = &app->presence_, ex = app->host_->transportContext().executor](
                         wire::RegistryReq req, std::chrono::steady_clock::time_point deadline) {
    return askSignalBlocking(*slot, ex, std::move(req), deadline);
  };
  if (!trimmed(p.account).empty()) {
    accounts::accountClient::Options o;
    o.role = "listener";
    o.base = p.account;
    if (auto path = p.paths.path("listener-account.json")) o.path = *path;
    o.clock = app->clock_;
    o.log = log;
    o.signFor = [h = app->host_.get()](std::string_view peer) -> const libp2p::PrivateKey* {
      return peer == h->id().toBase58() ? &h->identity() : nullptr;
    };
    app->accountClient_ = std::make_unique<accounts::accountClient>(std::move(o));
    app->accountClient_->load();
    if (!app->accountClient_->token().empty()) {
      log("[account] signed in; this machine is on an account");
    }
    BlockingPool* pool = &rt.blocking();
    app->account_ = std::make_unique<accounts::AccountArea>(accounts::AccountAreaDeps{
        .client = *app->accountClient_,
        .ask = askBlocking,
        .self = [a = app.get()] { return a->peerId(); },
        .serverName = [&settings] { return settings.currentServerName(); },
        .roomToken = [&settings] { return settings.roomToken(); },
        .background =
            [t = app->tasks_.get(), pool](std::string name, std::function<void()> work) {
              t->post(std::move(name), std::move(work), pool->executor());
            },
        .settleAccountGrants =
            [a = app->auth_.get()](const std::set<std::string>& keep) {
              return a->SettleGrantedVia("account", keep);
            },
        .clock = *app->clock_,
        .log = log});
    accounts::AccountArea& account = *app->account_;
    app->deviceMail_ = std::make_unique<accounts::DeviceMail>(accounts::DeviceMail::Deps{
        .client = app->accountClient_.get(),
        .ask =
            [askBlocking](wire::RegistryReq req, std::chrono::seconds limit) {
              return askBlocking(std::move(req), std::chrono::steady_clock::now() + limit);
            },
        .background =
            [t = app->tasks_.get(), pool](std::string name, std::function<void()> work) {
              t->post(std::move(name), std::move(work), pool->executor());
            },
        .clock = *app->clock_,
        .log = log});
    auto statePath = [&p](std::string_view name) {
      auto path = p.paths.path(name);
      return path ? *path : std::string();
    };
    account.start(statePath("zarvane-assert.json"), statePath("zarvane-account-cache.json"));
    auto onPool = [pool](std::function<int()> work) -> boost::asio::awaitable<void> {
      co_await offload(*pool, std::move(work));
    };
    Ticker::startAsync(
        *app->tasks_, "account proof",
        {.period = accounts::kRenewEvery, .first = std::chrono::seconds(0)}, [&account, onPool] {
          return onPool([&account] {
            account.refreshAssertion(std::chrono::steady_clock::now() + accounts::kRenewLimit);
            return 0;
          });
        });
    Ticker::startAsync(*app->tasks_, "account binding",
                       {.period = std::chrono::hours(1), .first = std::chrono::seconds(0)},
                       [&account, &settings, a = app.get(), onPool] {
                         return onPool([&account, &settings, a] {
                           account.client().bindIfSignedIn(a->peerId(),
                                                           settings.currentServerName(),
                                                           settings.roomToken(), "zarvane");
                           return 0;
                         });
                       });
  }

  // The peer list: the signal's registry, the allowlist, the account's machines and the
  // names the user gave. The own-account circle of chat reads its own devices from it.
  app->nicknames_ = std::make_unique<peers::Nicknames>(log);
  if (auto path = p.paths.path("zarvane-nicknames.json")) app->nicknames_->start(*path);
  {
    peers::PeerListDeps pd{.clock = *app->clock_};
    auto ex = app->host_->transportContext().executor;
    pd.ask = askBlocking;
    if (auto* account = app->account_.get()) {
      pd.roster = [account] { return account->roster(); };
      pd.machines = [account](peers::Deadline dl) { return account->machines(dl); };
      pd.verifies = [account](const json::Json& row) { return account->verifies(row); };
    }
    pd.where = [l = app->lookup_.get(), ex](std::vector<std::string> ids, peers::Deadline dl) {
      auto r = waitTask(ex, l->askWhere(std::move(ids)), dl);
      return r ? std::move(*r) : std::vector<wire::RegistryListEntry>{};
    };
    pd.learn = [l = app->lookup_.get()](const wire::RegistryListEntry& e) { l->learnEntry(e); };
    pd.self = [a = app.get()] { return a->peerId(); };
    pd.roomId = [&settings] { return settings.roomID(); };
    pd.users = [a = app->auth_.get()] { return a->AuthorizedUsers(); };
    pd.leftAccount = [a = app->auth_.get()] {
      return a->LeftGrantingSource("account", peers::kLeftAccountAfter);
    };
    pd.unread = [a = app.get()](std::string_view peer) {
      return static_cast<std::int64_t>(a->chat().countUnread(peer));
    };
    pd.nickname = [n = app->nicknames_.get()](std::string_view peer) { return n->get(peer); };
    app->peerList_ = std::make_unique<peers::PeerList>(std::move(pd));
    app->circleAccount_ = std::make_unique<CircleAccount>(
        rt.blocking(), [l = app->peerList_.get()](peers::Deadline dl) { return l->groups(dl); });
  }

  // Chat: the conversation, its history and outbox, and the chat protocol. Its capability
  // follows the chat switch; the outbox is looked at every 5 s, the own-account circle 3 s
  // after start and then every 20 s.
  app->chat_ = std::make_unique<ChatService>(ChatService::Deps{
      .auth = *app->auth_,
      .account = *app->circleAccount_,
      .presence = app->presence_,
      .peers = app->peers_,
      .dialer = *app->dialer_,
      .ownPeerId = app->peerId(),
      .tasks = *app->tasks_,
      .blocking = rt.blocking(),
      .clock = *app->clock_,
      .paths = p.paths,
      .shown = [engine = &app->engine_](std::string_view peer) { engine->focus(peer); }});
  chat::ChatArea& chat = app->chat_->area();
  chat.start();
  // Held chat mail (the sealing key and the keyring; the outbox's mail hook) and contact
  // codes with the knock outbox, before the first outbox pass and the first registration.
  app->contacts_ = std::make_unique<ContactsService>(
      ContactsService::Deps{.auth = *app->auth_,
                            .presence = app->presence_,
                            .settings = settings,
                            .dialer = *app->dialer_,
                            .host = app->host_,
                            .chat = chat,
                            .blocking = rt.blocking(),
                            .clock = *app->clock_,
                            .paths = p.paths,
                            .log = log,
                            .accountEmail = [a = app->account_.get()] {
                              return a ? a->client().email() : std::string();
                            }});
  caps.add({.cap = "chat",
            .facts = [&settings](features::serviceState& s) { s.chatOff = settings.chatOff(); },
            .follow = [&settings](bool on) { settings.setChatOff(!on); }});
  Ticker::startAsync(*app->tasks_, "chat outbox", {.period = chat::ChatArea::kOutboxEvery},
                     [&chat] { return chat.outboxPass(); });
  Ticker::startAsync(*app->tasks_, "chat circle",
                     {.period = chat::Circle::kPassEvery, .first = chat::Circle::kFirstPass},
                     [&chat] { return chat.circlePass(); });
  // The knock outbox is looked at every 15 s.
  Ticker::startAsync(*app->tasks_, "knock outbox", {.period = contacts::kOutboxTick},
                     [c = &app->contacts_->contacts()] { return c->runOutboxPass(); });

  // Pushed files: received into "received" of the working directory, sent from a
  // conversation; the receivers admit the sender themselves, over relayed connections too.
  app->files_ =
      std::make_unique<FilesService>(FilesService::Deps{.auth = *app->auth_,
                                                        .chat = chat,
                                                        .machine = app->chat_->machine(),
                                                        .settings = settings,
                                                        .dialer = *app->dialer_,
                                                        .connectDirect = connectTo(app->host_),
                                                        .tasks = *app->tasks_,
                                                        .clock = *app->clock_,
                                                        .frames = app->measure_.totals.totalFrames,
                                                        .bytes = app->measure_.totals.totalBytes,
                                                        .workDir = ""});

  // Media: the conversation's pictures and videos for the user interface. There is no
  // native window here, so no loopback server hands out ticket links.
  app->media_ = std::make_unique<media::MediaArea>(media::MediaDeps{
      .conversation = attachedFiles(chat.state()), .workDir = workingDir(), .clock = *app->clock_});
  // The updater's relay download over the listener host, from the relays the presence
  // holds reservations on (none until runListener attaches it). The dialer side, when the
  // channel engine is built, installs its own in place of this one.
  app->releaseProgress_ = std::make_unique<update::ProgressState>(*app->clock_);
  update::wireReleaseFromRelay(
      app->releaseHook_, app->host_, [slot = &app->presence_] { return slot->heldRelays(); },
      *app->releaseProgress_);

  if (start->madeCircle) (void)settings.save();  // a failure is logged; the run goes on

  // Peer counters and the stream handlers.
  app->peerWatch_ = stats::watchPeerConnections(
      *app->host_, app->peers_,
      [userIdFor](const libp2p::PeerId& peer) { return userIdFor(peer.toBase58()); });
  if (!token.empty()) {
    log(fmt::format("[listener] room: {} (visible only to dialers with the same token)",
                    room::ShortLabel(token)));
  }
  log(fmt::format(
      "[listener] access control ON: {} authorized device(s); others need an invite or your "
      "approval",
      app->auth_->AuthorizedUsers().size()));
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
  if (app->deviceMail_) {
    access.redeemEmailCode = [m = app->deviceMail_.get()](const std::string& user,
                                                          const std::string& code) {
      return m->redeemEmailCode(user, code);
    };
    access.offerEmailCode = [m = app->deviceMail_.get()](const std::string& user,
                                                         const std::string& device) {
      return m->offerEmailCode(user, device);
    };
  }
  access.log = log;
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
  // session whose grant covers it while the capability is offered; while it runs it is
  // listed under the user, so that taking the grant away ends it.
  app->streams_.add(measure::measureStreamRows(app->measure_));
  app->streams_.add(chat.streamRows());
  app->streams_.add(app->files_->streamRows());
  app->streams_.add(app->contacts_->streamRows());
  if (app->account_) {
    app->streams_.add(accounts::rosterPushRow(
        *app->account_, [slot = &app->presence_] { return slot->signalPeer(); }));
  }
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
  gate.refused = [log](const libp2p::PeerId& peer, std::string_view protocol,
                       std::string_view why) {
    log(fmt::format("[listener] refused {} from {}: {}", protocol, peer.toBase58(), why));
  };
  gate.who = [userIdFor](const libp2p::PeerId& peer) { return userIdFor(peer.toBase58()); };
  gate.live = app->live_;
  gate.watch = [count = app->peerByteCounter()](libp2p::StreamPtr s) {
    std::string channel = p2p::connChannel(*s);
    return p2p::countPeerStream(std::move(s), std::move(channel), count);
  };
  app->streams_.install(*app->host_, gate);
  app->rowGate_ = std::move(gate);
  // Port mapping and hole punching last: a start that fails before this point ends at once,
  // without waiting for the gateway search.
  app->reach_ = node::startListenerReach(appCtx, app->host_, rt.blocking(), p.reach);
  return app;
}

void listenerApp::installPathHandlers(libp2p::Host& pathHost, const std::string& path) {
  p2p::HandlerTable rows;
  for (const auto& r : streams_.rows()) {
    if (isPathProtocol(r.protocol)) rows.add(r);
  }
  p2p::StreamGate gate = rowGate_;
  gate.watch = [count = peerByteCounter(), path](libp2p::StreamPtr s) {
    return p2p::countPeerStream(std::move(s), path, count);
  };
  rows.install(pathHost, gate);
}

void listenerApp::notePeerBytes(const std::string& peer, std::uint64_t up, std::uint64_t down) {
  const std::string user = auth_->UserIDForConn(peer);
  peers_.resolveConn(peer, user);
  peers_.addBytes(user, up, down);
}

p2p::PeerBytes listenerApp::peerByteCounter() {
  return [target = byteTarget_](const libp2p::PeerId& peer, std::string_view channel,
                                std::uint64_t read, std::uint64_t written) {
    std::lock_guard lock(target->mu);
    listenerApp* app = target->app;
    if (!app) return;
    const std::string id = peer.toBase58();
    app->notePeerBytes(id, read, written);
    app->traffic_->add(app->auth_->UserIDForConn(id), channel, read, written);
  };
}

bool isPathProtocol(std::string_view protocol) {
  return protocol == "/halvik/chat/1.0.0" || protocol == "/halvik/file/1.0.0" ||
         protocol == "/halvik/file/1.1.0";
}

void registerListenerRoutes(api::listenerWeb& web, listenerApp& app, const RouteExtras& extras) {
  node::Settings& settings = app.settings();
  auto end = [a = &app](std::string_view user, std::string_view cap) {
    a->endWhatCapabilityAllowed(user, cap);
  };
  // "/api/info", "/api/relays", "/api/settings"
  api::registerInfoRoute(web, [&app, p = extras.presence, web = extras.webURL] {
    api::InfoFacts f;
    f.version = buildinfo::Version();
    f.peerId = app.peerId();
    f.identityError = app.identityErr();
    f.serverName = app.settings().currentServerName();
    f.webURL = trimmed(web);
    f.os = access::describeOS();
    f.dirRoot = app.settings().dirRoot();
    f.signal = "discovering";
    if (p) {
      const auto view = p->view();
      f.signal = view.summary;
      f.route = view.route;
      f.relayExpiry = view.relayExpiry;
    }
    f.frames = app.measure().totals.totalFrames.load();
    f.bytes = app.measure().totals.totalBytes.load();
    f.authCount = static_cast<std::int64_t>(app.auth().AuthorizedUsers().size());
    f.pending = static_cast<std::int64_t>(app.access().queues().pendingRows().size());
    f.warn = app.banner().text();
    return f;
  });
  if (extras.presence) api::registerRelaysRoute(web, *extras.presence);
  api::SettingsRouteDeps sd{&settings, room::GenerateToken, end, app.log()};
  api::registerSettingsRoutes(web, std::move(sd));
  // relay usage, identity, settings, invites, natdebug
  api::registerRelayUsageRoute(web, &app.usage());
  api::registerIdentityRoutes(web, app.paths(), [&app] { return app.peerId(); });
  api::AccessRouteDeps ad{&app.auth(), &settings,    &app.peers(), room::GenerateToken,
                          end,         &app.clock(), app.log()};
  api::registerAccessRoutes(web, std::move(ad));
  api::registerNatDebugRoute(web);
  // users and grants (above), pending, activity, log
  api::registerApprovalAPI(web, app.access().queues(), app.clock());
  api::registerActivityRoute(web, &app.traffic(), &app.files().panel());
  api::registerLogTail(web);
  if (extras.legs) api::registerRelayLegsRoute(web, extras.legs);
  api::registerPermitAPI(web, app.access().queues());
  api::registerFeatureAPI(web, app.capabilities());
  api::registerChatRoutes(web, app.chat());
  api::registerFileRoutes(web, app.files().sends());
  api::registerMediaRoutes(web, app.media());
  api::registerContactRoutes(web, {.contacts = &app.contacts().contacts(), .tasks = &app.tasks()});
  api::PeerRouteDeps pr{.list = &app.peerList(), .names = &app.nicknames()};
  if (auto* account = app.account()) {
    pr.renameOwnMachine = [account](const std::string& peer, const std::string& name,
                                    std::chrono::steady_clock::time_point deadline) {
      return account->renameOwnMachine(peer, name, deadline);
    };
    pr.forgetAccountCache = [account] { account->forgetAccountCache(); };
  }
  api::registerPeerRoutes(web, std::move(pr));
  api::AccountRouteDeps ar;
  ar.area = app.account();
  ar.self = [&app] { return app.peerId(); };
  ar.serverName = [&settings] { return settings.currentServerName(); };
  ar.roomToken = [&settings] { return settings.roomToken(); };
  ar.afterSignIn = [&app] {
    auto* account = app.account();
    if (!account) return;
    account->runInBackground("account sign-in", [&app, account] {
      account->refreshAssertion(std::chrono::steady_clock::now() + accounts::kRequestLimit);
      app.presence().wake();
    });
  };
  ar.log = app.log();
  api::registerAccountRoutes(web, std::move(ar));
}

}  // namespace zv::service
