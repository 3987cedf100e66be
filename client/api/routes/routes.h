// The management routes of each area, one file per area (client/api/routes/<area>.cpp). A
// registrar adds an area's routes to the table of the local API object; the objects it is
// given are read on every request, from the API's threads, and must outlive the table.
// Every route answers through writeJSON (status 200, errors as {"error": ...}).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/api/web.h"
#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"
#include "core/statedir/state_paths.h"

namespace zv::approvals {
class ApprovalQueues;
}
namespace zv::chat {
class ChatArea;
}
namespace zv::files {
class PanelState;
class PushSends;
}  // namespace zv::files
namespace zv::contacts {
class Contacts;
}
namespace zv {
class TaskGroup;
}
namespace zv::frontend {
class UIPacks;
}
namespace zv::features {
class featureActions;
}
namespace zv::measure {
class RelayLegsService;
class zvSpeedState;
}  // namespace zv::measure
namespace libp2p {
class PeerId;
}
namespace zv::media {
class MediaArea;
}
namespace zv::presence {
class SignalPresence;
}
namespace zv::stats {
class relayUsage;
class peerStats;
class trafficTracker;
}  // namespace zv::stats
namespace zv::node {
class Settings;
}
namespace zv::access {
class AuthManager;
}
namespace zv::accounts {
class AccountArea;
}
namespace zv::peers {
class PeerList;
class Nicknames;
}  // namespace zv::peers
namespace zv::channels {
class zarvaneChannels;
class zvChannelSocket;
class zvChanSpeed;
}  // namespace zv::channels
namespace zv::api {

// node: "/api/identity" {"peer", "path", "persistent"}; "/api/identity/forget" (POST only)
// removes the key file: {"removed", "restart_required"}. `peerId` gives this machine's peer id
// in base58 ("" without a host). "persistent" is true while the key file holds that peer's
// key, so a run on a throw-away identity, or after a forget, says false.
void registerIdentityRoutes(listenerWeb& web, StatePaths paths,
                            std::function<std::string()> peerId);

// stats: "/api/relayusage", the relay usage counter's snapshot; `usage` may be null (an
// absent counter).
void registerRelayUsageRoute(listenerWeb& web, const stats::relayUsage* usage);

// features: "/api/features" and "/api/features/set".
void registerFeatureAPI(listenerWeb& web, features::featureActions& actions);

// presence: "/api/relays" {"relays": rows, "direct": counts by transport}.
void registerRelaysRoute(listenerWeb& web, presence::SignalPresence& presence);

// measure: "/api/peers/relaylegs" for every method; `current` gives the running relay-leg
// measurement or null.
void registerRelayLegsRoute(listenerWeb& web, std::function<measure::RelayLegsService*()> current);

// measure, the way to one peer (the peer from the first "peer" value, trimmed; one that does
// not decode answers {"error": "that machine id is not readable"}):
//   "/api/peers/speedtest"          ?do=start&peer=&peername= starts the whole-peer test and
//                                   answers its record; without do=start, the current record
//   "/api/peers/link"               ?peer= `link` gives the connections and addresses
//   "/api/peers/speedtest/notes"    {"notes": {path: text}}: the channel failure notes
//   "/api/peers/speedtest/channel"  ?peer=&path=&peername= measures a channel or keeps its
//                                   last rate (channel_speed.h); without `chanSpeed`
//                                   {"error": "no channel engine is running"}
void registerPeerMeasureRoutes(listenerWeb& web, measure::zvSpeedState& speed,
                               std::function<json::Json(const libp2p::PeerId&)> link,
                               channels::zvChanSpeed* chanSpeed = nullptr);

// logs: "/api/log", the newest lines of the process log (?since=N).
void registerLogTail(listenerWeb& web);
// logs: "/api/natdebug" {"on", "systems", "where", "initiator"}; "on" ("1" or "true" in any
// case switches on, anything else off) switches the hole-punch detail of the libp2p log.
void registerNatDebugRoute(listenerWeb& web);

// stats: "/api/activity" {"traffic", "files", "current", "chat", "ops", "ops_running"}; the
// file panel (may be null) gives "files" and "current"; the parts of areas not built yet are
// empty.
void registerActivityRoute(listenerWeb& web, const stats::trafficTracker* traffic,
                           const files::PanelState* panel = nullptr);

// node: the owner's settings. "/api/settings" {"dir_root", "room_name", "room_public",
// "room_token", "server_name"}; "/api/settings/name", "/api/settings/dir",
// "/api/settings/roomname", "/api/settings/roomcode", "/api/settings/roomcode/new" (each
// "value"); "/api/files/mode" ("on"). A change that cannot be saved is refused.
struct SettingsRouteDeps {
  node::Settings* settings = nullptr;
  std::function<Result<std::string>()> newToken;  // a new circle token
  // Ends at once what a capability allowed a user ("" = everyone).
  std::function<void(std::string_view userId, std::string_view cap)> endWhatCapabilityAllowed;
  LogHook log;
};
void registerSettingsRoutes(listenerWeb& web, SettingsRouteDeps deps);

// access: "/api/invites", "/api/invites/new", "/api/invites/revoke", "/api/users",
// "/api/grant", "/api/users/scope", "/api/users/revoke", "/api/users/expiry".
struct AccessRouteDeps {
  access::AuthManager* auth = nullptr;
  node::Settings* settings = nullptr;  // the circle an invite carries
  stats::peerStats* peers = nullptr;   // connection figures of the user rows (may be null)
  std::function<Result<std::string>()> newToken;
  std::function<void(std::string_view userId, std::string_view cap)> endWhatCapabilityAllowed;
  Clock* clock = nullptr;
  LogHook log;
};
void registerAccessRoutes(listenerWeb& web, AccessRouteDeps deps);

// "/api/info": the 17 facts the web application reads to show the machine's state.
struct InfoFacts {
  std::string version, peerId, identityError, serverName, webURL, os, dirRoot;
  std::string signal;      // the signal summary ("connected", "discovering (retry 8s)", ...)
  std::string route;       // the signal connection's addresses; "" while not connected
  WallTime relayExpiry{};  // zero when no reservation is held
  std::uint64_t frames = 0, bytes = 0;
  std::int64_t authCount = 0;
  std::int64_t pending = 0;
  std::string warn;
};
void registerInfoRoute(listenerWeb& web, std::function<InfoFacts()> facts);
json::Json infoJson(const InfoFacts& f);

// "/api/lang" {"lang", "title"}; "value" ("en" or "zh" in any case) sets the language.
struct LangDeps {
  std::function<bool(std::string_view)> setLanguage;  // false: refused or unchanged
  std::function<std::string()> language;
  std::function<std::string()> title;
};
void registerLangRoute(listenerWeb& web, LangDeps deps);

// approvals: "/api/pending" and "/api/pending/resolve" (devices waiting to be let in), and
// "/api/permits/pending" and "/api/permits/resolve" (standing permissions).
void registerApprovalAPI(listenerWeb& web, approvals::ApprovalQueues& q, Clock& clock);
void registerPermitAPI(listenerWeb& web, approvals::ApprovalQueues& q);

// chat: "/api/peers/chat" (the conversation with `peer`), "/api/peers/read" (its read mark),
// "/api/peers/chat/send" (`peer`, `text`), and by authorised user "/api/chat/threads",
// "/api/chat/thread" and "/api/chat/send". Any method; query values trimmed.
void registerChatRoutes(listenerWeb& web, chat::ChatArea& chat);

// files: "/api/peers/file/send" (`peer`, `name`; the body streams into the staging file,
// at most 8 GiB), "/api/peers/file/sendlocal" (`peer`, `path`), "/api/peers/transfers"
// (`peer`, optional) and "/api/peers/transfers/purge" (POST; `id`, `file` "1" deletes the
// row's file). Any method for the first three.
void registerFileRoutes(listenerWeb& web, files::PushSends& sends);

// media: "/api/peers/file/viewurl" (a link to a picture or video of a conversation, JSON),
// "/api/peers/file/view" (the file, with ranges and conditional requests) and
// "/api/peers/file/thumb" (a picture's thumbnail), each with "peer" and "path"; only requests
// from this machine are answered. A file goes out piece by piece from the file.
void registerMediaRoutes(listenerWeb& web, media::MediaArea& media);
// media: "/media?t=<ticket>[&thumb=1]", for the native window's loopback server only. It is
// never put on the management API, which may listen on the network and whose sign-in does
// not gate paths outside "/api/".
void registerMediaTicketRoute(http::Mux& loopback, media::MediaArea& media);

// contacts: "/api/peers/cards" (GET lists this machine's contact codes; POST without `code`
// makes one with `label`, POST with `code` gives it `label`, DELETE with `code` retires it),
// "/api/peers/resolve" (`code`: the machine behind it), "/api/peers/knock" (`code`: resolve
// and knock) and "/api/peers/knocks" (`do` = accept, refuse or cancel for `peer`, then the
// knocks both ways). Resolve and knock run on `tasks` while the request waits for them.
struct ContactRouteDeps {
  contacts::Contacts* contacts = nullptr;
  TaskGroup* tasks = nullptr;
};
void registerContactRoutes(listenerWeb& web, ContactRouteDeps deps);

// frontend: "/api/uipacks" {"packs","flag_override","dirs"} and "/api/uipacks/select?id=..."
// (a pack on this machine, or "builtin"); `log` takes the "[ui]" lines.
void registerUIPackRoutes(listenerWeb& web, frontend::UIPacks& packs, LogHook log);

// peers: "/api/peers" {"peers": rows} ({"peers": [], "error"} when the registry exchange
// failed; "peers" null when nothing is known), within 18 s; "/api/peers/rename" (`peer`, and
// for a POST `name`): an own machine's name becomes the account's alias ("scope": "account"),
// any other machine's a local nickname ("scope": "local"); other methods read the nickname.
struct PeerRouteDeps {
  peers::PeerList* list = nullptr;
  peers::Nicknames* names = nullptr;
  // Records the alias of one of the account's machines; empty without an account.
  std::function<Status(const std::string& peer, const std::string& name,
                       std::chrono::steady_clock::time_point deadline)>
      renameOwnMachine;
  std::function<void()> forgetAccountCache;  // may be empty
};
void registerPeerRoutes(listenerWeb& web, PeerRouteDeps deps);

// accounts: "/api/account" (the account's public state; {"enabled": false} without a client),
// "/api/account/start" (body "email"), "/api/account/verify" (body "code"),
// "/api/account/signout" (`keep`: peer ids kept as contacts) and "/api/account/machines"
// (the rows with "verified"; DELETE with `peer`, or `stale` which removes every other machine
// of the account). `afterSignIn` renews the assertion and registers again, in the background.
struct AccountRouteDeps {
  accounts::AccountArea* area = nullptr;
  std::function<std::string()> self, serverName, roomToken;
  std::function<void()> afterSignIn;
  LogHook log;
};
void registerAccountRoutes(listenerWeb& web, AccountRouteDeps deps);

// channels: "/api/peers/channels" (`peer`: aims the engine while no window holds a channel
// socket), "/api/peers/channels/select" (`name`, `dir`), "/api/peers/channels/mode" (`mode`)
// and "/api/peers/relays" (`pin`, even empty, pins a relay). Any method.
struct ChannelRouteDeps {
  // Runs the function with the engine, held until it returns; null when none runs.
  std::function<void(const std::function<void(channels::zarvaneChannels*)>&)> withEngine;
  // The holder of the measurement gate ("" when free).
  std::function<std::string()> measuring;
  // The number of windows holding a channel socket (empty: none).
  std::function<std::size_t()> windows;
  // The pins or the mode changed (the windows are told at once).
  std::function<void()> changed;
};
void registerChannelRoutes(listenerWeb& web, ChannelRouteDeps deps);

// channels: the channel socket. "/api/peers/ws/ticket" {"ticket", "seconds": 30, "ws_base",
// "path": "/api/peers/ws"} ("ws_base" from `wsBase`, "" without a loopback server);
// "/api/peers/ws?ticket=" the WebSocket of one window: a ticket that is missing, unknown,
// expired or spent answers 403 "halvik: that ticket is not valid", an Origin naming another
// host than the request's Host 403.
void registerChannelSocketRoutes(listenerWeb& web, channels::zvChannelSocket& sock,
                                 std::function<std::string()> wsBase);

// The native window's loopback server on 127.0.0.1 at a free port: "/api/peers/ws" (the
// channel socket; the ticket is not trimmed and no Origin is checked, since the window's
// page is served in-process) and the routes `more` adds ("/media", the viewer socket).
class ZvLoopbackServer {
 public:
  ZvLoopbackServer();
  ~ZvLoopbackServer();
  // Errors: the listening socket cannot be opened.
  Status start(boost::asio::any_io_executor ex, channels::zvChannelSocket& sock,
               std::function<void(http::Mux&)> more);
  // "ws://127.0.0.1:<port>" and "http://127.0.0.1:<port>"; "" before start().
  std::string wsBase() const;
  std::string httpBase() const;
  // Stops serving (the destructor does it too).
  void stop();

 private:
  struct Impl;
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // its fields guarded by mu_
};

}  // namespace zv::api
