/*
 * Builds the listener around one io_context run by a small thread pool and takes it down again in
 * a fixed order. startListener fills the object step by step and hands it over only when complete;
 * an early error return runs the same destructor on a half-built object, which is why that checks
 * ctx_, reach_ and host_ before using them. Names, circle and folder live under mu_, the service
 * switches are atomics, and persistPrefs gathers both into one saved record. Callbacks given to
 * the usage hook and the handshake hold raw pointers into the object, whose address stays fixed
 * inside its unique_ptr.
 */
#include "client/presence/listener_app.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "client/access/allowlist_store.h"
#include "client/access/permit_protocol.h"
#include "client/authnet/listener_access.h"
#include "client/presence/identity_key.h"
#include "client/presence/listener_host.h"
#include "client/presence/routes.h"
#include "core/logcenter/events.h"
#include "core/p2p/p2p.h"
#include "core/proclog/proclog.h"
#include "core/room/room.h"
#include "core/text/space.h"

namespace zv::listener {
namespace {

namespace asio = boost::asio;

// Spaces, tabs and line ends only.
std::string trimmed(std::string_view s) { return std::string(text::trimBytes(s, " \t\r\n")); }

// Work on the loop can run on several of these threads at once, so state it shares needs a lock or
// an atomic.
constexpr int kHostThreads = 4;

}  // namespace

// The loop exists from construction on, so the destructor can stop it without a null check even
// when the host failed to start.
listenerApp::listenerApp() : ioc_(std::make_unique<asio::io_context>()) {}

listenerApp::~listenerApp() {
  // Cancelling comes first because the saver thread runs until ctx_ ends; joining it before that
  // would block. The saver and the usage hook both point at usage_, so both are finished with
  // here, before the members are destroyed.
  if (ctx_) ctx_->cancel("listener closing");
  if (usageSaver_.joinable()) usageSaver_.join();
  setUsageHook({});
  if (reach_) reach_->stop();
  if (host_) host_->close();
  // stop() makes run() return although each thread holds a work guard; without it the joins would
  // wait forever.
  ioc_->stop();
  for (auto& t : threads_) t.join();
  // Coroutines still queued on the loop refer to members (the measurement answerer, the
  // counters) that would be gone before the io_context, the first member, frees them: free
  // them now, after the objects that hold sockets and timers on it.
  host_.reset();
  reach_.reset();
  ioc_.reset();
}

void listenerApp::setRoom(std::string_view token) {
  std::string t = trimmed(token);
  std::lock_guard lock(mu_);
  // Token and id change under one lock, so they match each other. A blank token gives an empty id,
  // not the id of an empty string.
  roomID_ = t.empty() ? "" : room::ID(t);
  room_ = std::move(t);
}
void listenerApp::setRoomName(std::string_view name) {
  std::lock_guard lock(mu_);
  roomName_ = trimmed(name);
}
void listenerApp::setServerName(std::string_view name) {
  std::lock_guard lock(mu_);
  serverName_ = trimmed(name);
}
std::string listenerApp::currentRoomToken() const {
  std::lock_guard lock(mu_);
  return room_;
}
std::string listenerApp::currentRoomID() const {
  std::lock_guard lock(mu_);
  return roomID_;
}
std::string listenerApp::currentDirRoot() const {
  std::lock_guard lock(mu_);
  // Trimming only decides whether the folder is blank; a folder that is set is returned exactly as
  // stored.
  return trimmed(dirRoot_).empty() ? "." : dirRoot_;
}

void listenerApp::setUserIdFor(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  userIdFor_ = std::move(fn);
}

std::string listenerApp::userIdFor(const std::string& peer) const {
  std::function<std::string(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    // The function is copied under the lock and called after it is released, so a slow callback
    // does not hold up the other accessors, and one that calls back into this object does not
    // deadlock on mu_.
    fn = userIdFor_;
  }
  return fn ? fn(peer) : peer;
}

void listenerApp::notePeerBytes(const std::string& peer, std::uint64_t up, std::uint64_t down) {
  const std::string user = userIdFor(peer);
  // The connection is tied to its user first, then the bytes are counted under the user, so
  // several peers of one user add up in one place.
  peers_.resolveConn(peer, user);
  peers_.addBytes(user, up, down);
}

void listenerApp::persistPrefs() {
  listenerDirPrefs p;
  {
    // The settings are copied under mu_ and written to disk after it is released, so readers do
    // not wait for the file. roomID_ is left out because setRoom derives it from the token.
    std::lock_guard lock(mu_);
    p.current = dirRoot_;
    p.recent = recent_;
    p.room = room_;
    p.room_name = roomName_;
    p.server_name = serverName_;
    p.policies = policies_;
  }
  p.files_off = filesOff_.load();
  p.chat_off = chatOff_.load();
  if (auto f = features_.switches()) p.features.insert(f->begin(), f->end());
  if (auto d = features_.defaults()) p.default_grants.insert(d->begin(), d->end());
  std::lock_guard save(saveMu_);
  if (auto st = saveListenerDirPrefs(prefsPath_, p); !st) {
    proclog::Logf("[listener] save prefs failed: {}", st.error().text);
  }
}

serviceState listenerApp::services() const {
  serviceState s;
  s.chatOff = chatOff_.load();
  s.filesOff = filesOff_.load();
  // Remote control, proxy and terminal policies join the object with their areas; until
  // then those capabilities have no policy and follow "off".
  return s;
}

std::pair<bool, std::string> listenerApp::capabilityOffered(std::string_view cap) const {
  // The qualified name is needed: inside the class, the plain name would find this member and not
  // the free function.
  return zv::listener::capabilityOffered(cap, features_, services());
}

void listenerApp::applyServiceSwitch(std::string_view cap, bool on) {
  // The flags store "off", so the value is inverted: on = true stores false. Other capability
  // names change nothing here, and saving is left to persistPrefs.
  if (cap == "files") filesOff_.store(!on);
  if (cap == "chat") chatOff_.store(!on);
}

void listenerApp::endWhatCapabilityAllowed(std::string_view) {}
void listenerApp::unpublishAdmin() {}

Result<std::unique_ptr<listenerApp>> startListener(ContextPtr ctx, const startParams& p) {
  std::unique_ptr<listenerApp> app(new listenerApp());
  app->ctx_ = ctx->child();
  for (int i = 0; i < kHostThreads; ++i) {
    // The work guard keeps run() from returning while the queue is empty, as it is before the host
    // exists.
    app->threads_.emplace_back([io = app->ioc_.get()] {
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }

  // The host.
  auto host = newListenerHost(app->ioc_->get_executor(), p.port, p.wsPort, p.standardPort);
  if (!host) return wrap(std::move(host).error(), "listener: failed to start host");
  app->host_ = std::move(host).value();
  app->reach_ = startListenerReach(app->ctx_, app->host_, p.reach);
  p2p::LogHostAddrs(*app->host_, "[listener]");
  reportWSLeg(*app->host_, p.wsPort);
  p2p::LogConnEvents(*app->host_);
  if (p.onHost) p.onHost(app->peerId());
  logcenter::LogRole("listener", "runtime", "listener.started", "listener runtime started",
                     {{"peer", app->peerId()}, {"web_url", trimmed(p.web)}});

  // Preferences and the shared folder.
  app->prefsPath_ = resolveListenerDirPrefsPath();
  listenerDirPrefs prefs;
  // A failed load is logged and leaves prefs at its defaults; the listener still starts.
  if (auto loaded = loadListenerDirPrefs(app->prefsPath_); loaded) {
    prefs = std::move(loaded).value();
  } else {
    proclog::Logf("[listener] load dir prefs failed: {}", loaded.error().text);
  }
  const std::string flagRoot = trimmed(p.dirRoot);
  // "." is the default of dirRoot, so it gives way to a saved folder: "." with a saved
  // "/srv/share" picks "/srv/share", while "/data" is used whatever was saved.
  std::string choice =
      (flagRoot == "." && !trimmed(prefs.current).empty()) ? prefs.current : p.dirRoot;
  auto root = resolveListenerDirRoot(choice);
  // A saved folder that no longer resolves falls back to the one in the parameters. The comparison
  // skips a second try at the same path.
  if (!root && trimmed(choice) != flagRoot) root = resolveListenerDirRoot(p.dirRoot);
  if (!root) return wrap(std::move(root).error(), "listener");
  proclog::Logf("[listener] dir share root: {}", *root);
  app->identityErr_ = listenerIdentityWarning();
  {
    std::lock_guard lock(app->mu_);
    app->dirRoot_ = *root;
    // The recent folders and policies are kept so that the next persistPrefs writes them back and
    // does not drop them from the file.
    app->recent_ = prefs.recent;
    app->policies_ = prefs.policies;
  }

  // Usage counters, fed through the process-wide hook, saved every 30 s and at the end.
  app->usage_ = std::make_unique<relayUsage>(usagePathFor("listener"));
  // The hook outlives this function and holds a bare pointer to usage_, so the destructor has to
  // clear it before the counter is freed.
  setUsageHook([u = app->usage_.get()](std::string_view ch, std::uint64_t up, std::uint64_t down) {
    u->add(ch, up, down);
  });
  app->usageSaver_ = std::thread([u = app->usage_.get(), c = app->ctx_] { u->persistLoop(c); });

  // The device circle: a first run makes one.
  std::string token = trimmed(p.room);
  if (token.empty()) token = trimmed(prefs.room);
  bool save = false;
  // A circle is made only when there is no token and no saved preferences. A machine whose
  // preferences exist with an empty room stays without one.
  if (token.empty() && !listenerPrefsExist(app->prefsPath_)) {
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
  app->setRoom(token);
  app->setRoomName(prefs.room_name);
  app->setServerName(prefs.server_name);

  // The allowlist, with access control on; peers count for the user proven on them.
  access::AuthManager::Options authOpts;
  authOpts.accessControl = true;
  authOpts.path = access::listenerAuthAllowlistPath();
  app->auth_ = std::make_unique<access::AuthManager>(std::move(authOpts));
  app->setUserIdFor(
      [a = app->auth_.get()](const std::string& peer) { return a->UserIDForConn(peer); });

  // Switches.
  app->filesOff_.store(prefs.files_off);
  app->chatOff_.store(prefs.chat_off);
  app->features_.load(prefs.features, prefs.default_grants);
  // The first-run save waits until names, folder and switches are loaded; persistPrefs writes the
  // whole record, so an earlier call would store their unset values.
  if (save) app->persistPrefs();

  // Peer counters and the handler table.
  watchPeerConnections(*app->host_, app->peers_, [a = app.get()](const libp2p::PeerId& peer) {
    return a->userIdFor(peer.toBase58());
  });
  if (!token.empty()) {
    proclog::Logf("[listener] room: {} (visible only to dialers with the same token)",
                  room::ShortLabel(token));
  }
  proclog::Logf(
      "[listener] access control ON: {} authorized device(s); others need an invite or your "
      "approval",
      app->auth_->AuthorizedUsers().size());
  registerMeasureHandlers(*app->host_, app->measure_);

  // The permit protocol and both handshake versions, after every other handler.
  authnet::ListenerAccess::Deps access;
  access.offered = [a = app.get()](std::string_view cap) { return a->capabilityOffered(cap); };
  access.facts = [a = app.get()] {
    // One snapshot of the switches serves the whole answer: featureEnabled captures it by value,
    // so it agrees with filesOn and chatOff even if a switch changes meanwhile.
    const serviceState s = a->services();
    access::OfferFacts f;
    f.featureEnabled = [a, s](std::string_view cap) {
      return a->features().featureEnabled(cap, s);
    };
    f.filesOn = !s.filesOff;
    f.chatOff = s.chatOff;
    f.terminalSupported = access::terminalSupportedHere();
    return f;
  };
  access.resolveConn = [a = app.get()](const std::string& peer, const std::string& user) {
    a->peers().resolveConn(peer, user);
  };
  app->access_ =
      std::make_unique<authnet::ListenerAccess>(*app->host_, *app->auth_, std::move(access));
  return app;
}

void registerListenerRoutes(api::listenerWeb& web, listenerApp& app) {
  // The routes keep references to app and its usage counter, so app must outlive the serving of
  // web.
  registerIdentityRoutes(web, [&app] { return app.peerId(); });
  registerRelayUsageRoute(web, &app.usage());
  registerFeatureAPI(web, app);
  app.access().attachWeb(web);
}

}  // namespace zv::listener
