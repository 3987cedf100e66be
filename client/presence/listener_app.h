// listenerApp: the application object of the listener. It owns the listener host (and the
// threads that run it) and the stores of the listener's presence: the usage, peer and
// traffic counters, the measurement gate and answerer, the feature switches, the device
// circle and machine names, and the saved preferences. The stores and policies of the
// other areas join it as they are built.
//
// startListener runs the host-side steps of the listener's start in their order: the host,
// its address and connection logging, the start event, the preferences and the shared
// folder, the usage counter and its saver, the circle, the switches, the peer counters and
// the handler table with the authorisation handshake and permits last. The object lives until the
// process ends; background work stops when the context given to startListener ends (or the object
// is destroyed).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/access/auth_manager.h"
#include "client/api/web.h"
#include "client/presence/features.h"
#include "client/presence/listener_prefs.h"
#include "client/presence/listener_reach.h"
#include "client/presence/measure_handlers.h"
#include "client/presence/peer_stats.h"
#include "client/presence/relay_usage.h"
#include "client/presence/traffic_tracker.h"
#include "core/base/context.h"
#include "libp2p/host/host.h"

namespace boost::asio {
class io_context;
}
namespace zv::authnet {
class ListenerAccess;
}

namespace zv::listener {

struct startParams {
  std::int64_t port = 0;
  std::int64_t wsPort = 443;
  std::string web, dirRoot = ".", room;
  int standardPort = 4101;  // tests move it off the real one
  // Called with the peer id once the host is up, before the start event is recorded (the
  // run-log upload is switched on here).
  std::function<void(const std::string& peerId)> onHost;
  // Hole punching and port mapping on the host (tests keep the gateway search on loopback).
  ListenerReachOptions reach;
};

class listenerApp final : public featureActions {
 public:
  ~listenerApp() override;

  libp2p::Host& host() const { return *host_; }
  std::string peerId() const { return host_ ? host_->id().toBase58() : ""; }
  const std::string& identityErr() const { return identityErr_; }

  access::AuthManager& auth() { return *auth_; }
  // The authorisation handshake and standing permissions (their handlers are on the host).
  authnet::ListenerAccess& access() { return *access_; }
  relayUsage& usage() { return *usage_; }
  peerStats& peers() { return peers_; }
  trafficTracker& traffic() { return traffic_; }
  measureGate& gate() { return gate_; }
  measureAnswerer& measure() { return measure_; }

  // The user a peer counts for; its own id until the allowlist manager joins the object.
  void setUserIdFor(std::function<std::string(const std::string& peer)> fn);
  std::string userIdFor(const std::string& peer) const;
  // A finished shared-folder transfer's bytes: resolves the peer's user and counts them.
  void notePeerBytes(const std::string& peer, std::uint64_t up, std::uint64_t down);

  void setRoom(std::string_view token);
  void setRoomName(std::string_view name);
  void setServerName(std::string_view name);
  std::string currentRoomToken() const;
  std::string currentRoomID() const;
  std::string currentDirRoot() const;
  bool filesEnabled() const { return !filesOff_.load(); }
  bool chatEnabled() const { return !chatOff_.load(); }
  // Writes "listener-dir.json" from the current settings; a failure is logged.
  void persistPrefs() override;

  // featureActions
  listenerFeatures& features() override { return features_; }
  serviceState services() const override;
  std::pair<bool, std::string> capabilityOffered(std::string_view cap) const override;
  void applyServiceSwitch(std::string_view cap, bool on) override;
  void endWhatCapabilityAllowed(std::string_view cap) override;
  void unpublishAdmin() override;

 private:
  friend Result<std::unique_ptr<listenerApp>> startListener(ContextPtr, const startParams&);
  listenerApp();

  // Constant after startListener.
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::vector<std::thread> threads_;
  ContextPtr ctx_;
  libp2p::HostPtr host_;
  std::shared_ptr<ListenerReach> reach_;
  std::string identityErr_, prefsPath_;
  std::unique_ptr<relayUsage> usage_;
  std::thread usageSaver_;
  std::unique_ptr<access::AuthManager> auth_;
  std::unique_ptr<authnet::ListenerAccess> access_;  // uses auth_: declared after it

  // Guarded internally.
  peerStats peers_;
  trafficTracker traffic_;
  measureGate gate_;
  measureAnswerer measure_;
  listenerFeatures features_;
  std::atomic<bool> filesOff_{false}, chatOff_{false};

  mutable std::mutex mu_;
  std::function<std::string(const std::string&)> userIdFor_;     // guarded by mu_
  std::string room_, roomID_, roomName_, serverName_, dirRoot_;  // guarded by mu_
  std::vector<std::string> recent_;                              // guarded by mu_
  std::map<std::string, json::Json> policies_;                   // guarded by mu_
  std::mutex saveMu_;  // one save of the preferences at a time
};

// Errors: "listener: failed to start host: ..." and "listener: ..." around the shared
// folder's error.
Result<std::unique_ptr<listenerApp>> startListener(ContextPtr ctx, const startParams& p);

// The presence routes on the local API: identity, relay usage, features, and the owner's
// side of the authorisation handshake and permits (approval and permit queues).
void registerListenerRoutes(api::listenerWeb& web, listenerApp& app);

}  // namespace zv::listener
