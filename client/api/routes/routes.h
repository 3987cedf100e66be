// The management routes of each area, one file per area (client/api/routes/<area>.cpp). A
// registrar adds an area's routes to the table of the local API object; the objects it is
// given are read on every request, from the API's threads, and must outlive the table.
// Every route answers through writeJSON (status 200, errors as {"error": ...}).
#pragma once

#include <functional>
#include <string>

#include "client/api/web.h"
#include "core/base/logger.h"
#include "core/statedir/state_paths.h"

namespace zv::approvals {
class ApprovalQueues;
}
namespace zv::frontend {
class UIPacks;
}
namespace zv::features {
class featureActions;
}
namespace zv::measure {
class RelayLegsService;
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

// logs: "/api/log", the newest lines of the process log (?since=N).
void registerLogTail(listenerWeb& web);

// approvals: "/api/pending" and "/api/pending/resolve" (devices waiting to be let in), and
// "/api/permits/pending" and "/api/permits/resolve" (standing permissions).
void registerApprovalAPI(listenerWeb& web, approvals::ApprovalQueues& q, Clock& clock);
void registerPermitAPI(listenerWeb& web, approvals::ApprovalQueues& q);

// frontend: "/api/uipacks" {"packs","flag_override","dirs"} and "/api/uipacks/select?id=..."
// (a pack on this machine, or "builtin"); `log` takes the "[ui]" lines.
void registerUIPackRoutes(listenerWeb& web, frontend::UIPacks& packs, LogHook log);

}  // namespace zv::api
