// listenerApp: the listener's composition root. It builds every area from the narrow
// dependencies that area declares and holds the results; it owns no logic of its own. No area
// receives this object: each gets only the collaborators it asked for.
//
// startListener runs the host-side steps of the listener's start in their order: the host,
// its address and connection logging, the start event, the settings and the shared folder,
// the usage counter and its saver, the circle, the feature switches and the capability
// registry, the peer counters, the stream handlers with the authorisation handshake and
// permits, and last the port mapping (so that a start that fails ends without waiting for the
// gateway search). Background work runs on the runtime it is given, in a task group of its
// own that the destructor stops and joins before the collaborators go away.
//
// Adding an area: a folder client/<area> with its Deps, one block in startListener that builds
// it (and its capability entry and stream handlers), one file client/api/routes/<area>.cpp,
// one line in registerListenerRoutes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/access/auth_manager.h"
#include "client/accounts/account_area.h"
#include "client/accounts/banner.h"
#include "client/features/capabilities.h"
#include "client/machines/seen_addrs.h"
#include "client/measure/measure_handlers.h"
#include "client/node/dial_to_dir.h"
#include "client/node/listener_reach.h"
#include "client/node/settings.h"
#include "client/presence/peer_lookup.h"
#include "client/service/chat_wiring.h"
#include "client/service/contacts_wiring.h"
#include "client/service/engine_slot.h"
#include "client/service/files_wiring.h"
#include "client/service/peer_wiring.h"
#include "client/stats/peer_stats.h"
#include "client/stats/relay_usage.h"
#include "client/stats/traffic_tracker.h"
#include "client/update/progress.h"
#include "client/update/relay_hook.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/runtime/runtime.h"
#include "core/statedir/state_paths.h"
#include "libp2p/host/host.h"
#include "p2p/base/byte_count.h"
#include "p2p/base/handler_table.h"

namespace zv::chat {
class ChatArea;
}
namespace zv::media {
class MediaArea;
}
namespace zv::authnet {
class ListenerAccess;
}
namespace zv::api {
class listenerWeb;
}
namespace zv::presence {
class SignalPresence;
}
namespace zv::accounts {
class DeviceMail;
}
namespace zv::measure {
class RelayLegsService;
}

namespace zv::service {

struct startParams {
  std::int64_t port = 0;
  std::int64_t wsPort = 443;
  std::string web, dirRoot = ".", room;
  std::string account;      // the account service's address; blank: no account client
  int standardPort = 4101;  // tests move it off the real one
  // Called with the peer id once the host is up, before the start event is recorded (the
  // run-log upload is switched on here).
  std::function<void(const std::string& peerId)> onHost;
  // Hole punching and port mapping on the host (tests keep the gateway search on loopback).
  node::ListenerReachOptions reach;
  // Where the state files are.
  StatePaths paths = StatePaths::system();
  // The time the listener's rules read.
  std::reference_wrapper<Clock> clock = systemClock();
  // Where the areas' log lines go; the process log when empty.
  LogHook log;
};

class listenerApp {
 public:
  // Calls stop().
  ~listenerApp();
  // Stops and joins the background tasks, stops the counters' feeds and closes the host.
  // Idempotent. Connection events and streams already under way may still reach the
  // collaborators until the runtime has stopped: the owner destroys the object after that
  // (runListener does), or keeps the runtime running past it only in tests.
  void stop();
  listenerApp(const listenerApp&) = delete;
  listenerApp& operator=(const listenerApp&) = delete;

  libp2p::Host& host() const { return *host_; }
  const libp2p::HostPtr& hostPtr() const { return host_; }
  std::string peerId() const { return host_ ? host_->id().toBase58() : ""; }
  const std::string& identityErr() const { return identityErr_; }
  // The listener's background tasks (stopped and joined by the destructor).
  TaskGroup& tasks() { return *tasks_; }

  node::Settings& settings() { return *settings_; }
  features::CapabilityRegistry& capabilities() { return *capabilities_; }
  access::AuthManager& auth() { return *auth_; }
  // The authorisation handshake and standing permissions (their handlers are on the host).
  authnet::ListenerAccess& access() { return *access_; }
  stats::relayUsage& usage() { return *usage_; }
  stats::peerStats& peers() { return peers_; }
  stats::trafficTracker& traffic() { return *traffic_; }
  // Bytes a peer sent (`up`) and was sent (`down`): counted for the user it proved to be.
  void notePeerBytes(const std::string& peer, std::uint64_t up, std::uint64_t down);
  // The byte counter of every peer stream this process carries: the peer counters, the
  // traffic rows (under the user, by channel) and through them the daily usage counter.
  // It may outlive the object (a counting stream parked in a handler goes with the event
  // loop, after it); counts that arrive once the object is gone are dropped.
  p2p::PeerBytes peerByteCounter();
  // The streams that capability rows are serving now.
  p2p::LiveStreams& liveStreams() { return *live_; }
  const LogHook& log() const { return log_; }
  // Ends at once what a capability allowed a user ("" = everyone): running streams of it,
  // and what its area keeps (sessions, consents).
  void endWhatCapabilityAllowed(std::string_view userId, std::string_view cap);
  measure::measureGate& gate() { return gate_; }
  measure::measureAnswerer& measure() { return measure_; }
  // The signal presence, attached by runListener once it runs and detached before it goes.
  PresenceSlot& presence() { return presence_; }
  // The channel engine, attached by runListener once it runs and detached before it goes.
  EngineSlot& engine() { return engine_; }
  // Peer address look-up through the signal, and stream opening by direction.
  presence::PeerLookup& lookup() { return *lookup_; }
  node::DialToDir& dialer() { return *dialer_; }
  chat::ChatArea& chat() { return chat_->area(); }
  // Where the signal last saw each peer (the link facts read it).
  machines::zvSeenAddrs& seenAddrs() { return *seen_; }
  // Pushed files: the receivers' panel and transfer rows, and the owner's sends.
  FilesService& files() { return *files_; }
  // Pictures and videos of the conversation for the user interface, and kept sent files.
  media::MediaArea& media() { return *media_; }
  // The updater's relay-download hook and the progress of a running release download. The
  // start installs the listener's hook: the listener host and the relays the attached
  // presence holds reservations on.
  update::RelayDownloadHook& releaseHook() { return releaseHook_; }
  update::ProgressState& releaseProgress() { return *releaseProgress_; }
  // The peer list and the names the user gave other machines.
  peers::PeerList& peerList() { return *peerList_; }
  peers::Nicknames& nicknames() { return *nicknames_; }
  // The account area; null without an account service.
  accounts::AccountArea* account() { return account_.get(); }
  // The warning banner of the management page.
  accounts::Banner& banner() { return *banner_; }
  // Held chat mail, contact codes and knocks.
  ContactsService& contacts() { return *contacts_; }
  // What the signal presence adds to every registration, and where an accepted
  // registration's parts go.
  void addRegistrationFields(presence::RegisterFacts& f) const {
    contacts_->addRegistrationFields(f);
  }
  presence::RegisterSinks registerSinks() { return contacts_->registerSinks(); }
  // The stream handlers installed on the host, in order.
  const p2p::HandlerTable& streams() const { return streams_; }
  // Puts the chat and file rows of the table on an outbound path host, behind the same
  // checks, so a peer that reaches this machine over one of its outbound connections is
  // served as on the listener host; their bytes count under the path's name.
  void installPathHandlers(libp2p::Host& pathHost, const std::string& path);
  Clock& clock() const { return *clock_; }
  const StatePaths& paths() const { return paths_; }

 private:
  friend Result<std::unique_ptr<listenerApp>> startListener(Runtime&, ContextPtr,
                                                            const startParams&);
  listenerApp() = default;

  // What peerByteCounter() counts into: this object until its destructor cuts it, after
  // stop(). The lock makes the cut wait for a count being taken.
  struct ByteCountTarget {
    explicit ByteCountTarget(listenerApp* a) : app(a) {}
    std::mutex mu;
    listenerApp* app;  // guarded by mu; null once cut
  };

  // Constant after startListener.
  Clock* clock_ = nullptr;
  StatePaths paths_ = StatePaths::system();
  std::unique_ptr<TaskGroup> tasks_;
  libp2p::HostPtr host_;
  std::shared_ptr<node::ListenerReach> reach_;
  std::uint64_t peerWatch_ = 0;  // the host subscription feeding peers_
  std::uint64_t connLog_ = 0;    // the host subscription logging connections
  LogHook log_;
  std::string identityErr_;
  std::unique_ptr<node::Settings> settings_;
  std::unique_ptr<features::CapabilityRegistry> capabilities_;
  std::unique_ptr<stats::relayUsage> usage_;
  std::unique_ptr<stats::trafficTracker> traffic_;  // counts into usage_: declared after it
  std::shared_ptr<p2p::LiveStreams> live_ = std::make_shared<p2p::LiveStreams>();
  std::unique_ptr<access::AuthManager> auth_;
  std::unique_ptr<authnet::ListenerAccess> access_;  // uses auth_: declared after it
  PresenceSlot presence_;
  EngineSlot engine_;
  std::unique_ptr<machines::zvSeenAddrs> seen_;  // guarded internally; fed by lookup_
  std::unique_ptr<presence::PeerLookup> lookup_;
  std::unique_ptr<node::DialToDir> dialer_;
  p2p::HandlerTable streams_;
  p2p::StreamGate rowGate_;  // the checks of the table's rows
  std::unique_ptr<accounts::Banner> banner_;
  std::unique_ptr<accounts::accountClient> accountClient_;
  std::unique_ptr<accounts::AccountArea> account_;    // uses accountClient_
  std::unique_ptr<accounts::DeviceMail> deviceMail_;  // uses accountClient_
  std::unique_ptr<peers::Nicknames> nicknames_;
  std::unique_ptr<peers::PeerList> peerList_;
  std::unique_ptr<CircleAccount> circleAccount_;

  // Guarded internally.
  update::RelayDownloadHook releaseHook_;
  std::unique_ptr<update::ProgressState> releaseProgress_;
  stats::peerStats peers_;
  measure::measureGate gate_;
  measure::measureAnswerer measure_;

  // Use the members above: declared last, so they go first (files and contacts before the
  // chat area they file lines into and whose mail hook the contacts hold); media reads the
  // chat's lines.
  std::unique_ptr<ChatService> chat_;
  std::unique_ptr<FilesService> files_;
  std::unique_ptr<media::MediaArea> media_;  // reads the chat's lines
  std::unique_ptr<ContactsService> contacts_;

  const std::shared_ptr<ByteCountTarget> byteTarget_ = std::make_shared<ByteCountTarget>(this);
};

// Errors: "listener: failed to start host: ..." and "listener: ..." around the shared
// folder's error. The host runs on `rt`, which must outlive the object.
Result<std::unique_ptr<listenerApp>> startListener(Runtime& rt, ContextPtr ctx,
                                                   const startParams& p);

// The protocols the listener also answers on the outbound path hosts: chat and file pushes.
bool isPathProtocol(std::string_view protocol);

// The management routes of the listener's areas, in the order of the route table: the
// machine's information and settings, identity, relay usage, invites, users and grants, the
// owner's side of the authorisation handshake and permits (approval and permit queues), the
// activity and log, features and the language; with the signal presence (may be null) and the
// relay-leg measurement, the relay routes; chat and its media, file sends and transfers,
// contact codes and knocks. `webURL` is the -web address the run started with.
struct RouteExtras {
  presence::SignalPresence* presence = nullptr;
  std::function<measure::RelayLegsService*()> legs;
  std::string webURL;
};
void registerListenerRoutes(api::listenerWeb& web, listenerApp& app, const RouteExtras& extras);

}  // namespace zv::service
