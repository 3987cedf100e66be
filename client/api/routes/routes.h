// The management routes of each area, one file per area (client/api/routes/<area>.cpp). A
// registrar adds an area's routes to the table of the local API object; the objects it is
// given are read on every request, from the API's threads, and must outlive the table.
// Every route answers through writeJSON (status 200, errors as {"error": ...}).
#pragma once

#include <functional>
#include <string>

#include "client/api/web.h"
#include "core/base/logger.h"
#include "core/json/json_fwd.h"
#include "core/statedir/state_paths.h"

namespace zv::approvals {
class ApprovalQueues;
}
namespace zv::chat {
class ChatArea;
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
namespace zv::presence {
class SignalPresence;
}
namespace zv::stats {
class relayUsage;
}
namespace zv {
class Clock;
}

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
//   "/api/peers/speedtest/notes"    {"notes": {}}: the channel failure notes (no channel
//                                   engine runs in the listener yet)
//   "/api/peers/speedtest/channel"  {"error": "no channel engine is running"}, for the same
//                                   reason
void registerPeerMeasureRoutes(listenerWeb& web, measure::zvSpeedState& speed,
                               std::function<json::Json(const libp2p::PeerId&)> link);

// logs: "/api/log", the newest lines of the process log (?since=N).
void registerLogTail(listenerWeb& web);

// approvals: "/api/pending" and "/api/pending/resolve" (devices waiting to be let in), and
// "/api/permits/pending" and "/api/permits/resolve" (standing permissions).
void registerApprovalAPI(listenerWeb& web, approvals::ApprovalQueues& q, Clock& clock);
void registerPermitAPI(listenerWeb& web, approvals::ApprovalQueues& q);

// chat: "/api/peers/chat" (the conversation with `peer`), "/api/peers/read" (its read mark),
// "/api/peers/chat/send" (`peer`, `text`), and by authorised user "/api/chat/threads",
// "/api/chat/thread" and "/api/chat/send". Any method; query values trimmed.
void registerChatRoutes(listenerWeb& web, chat::ChatArea& chat);

// frontend: "/api/uipacks" {"packs","flag_override","dirs"} and "/api/uipacks/select?id=..."
// (a pack on this machine, or "builtin"); `log` takes the "[ui]" lines.
void registerUIPackRoutes(listenerWeb& web, frontend::UIPacks& packs, LogHook log);

}  // namespace zv::api
