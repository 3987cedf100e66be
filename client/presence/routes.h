// Management routes of the listener's presence, registered on the local API object:
//   "/api/identity"         {"peer", "path", "persistent"}
//   "/api/identity/forget"  POST only: removes the key file; {"removed", "restart_required"}
//   "/api/relayusage"       the relay usage counter's snapshot
//   "/api/features", "/api/features/set"   feature switches (features.h)
// All answer through writeJSON (status 200, errors as {"error": ...}). The functions given
// here are read on every request, from the API's threads.
#pragma once

#include <functional>
#include <string>

#include "client/api/web.h"
#include "client/presence/features.h"
#include "client/presence/relay_usage.h"

namespace zv::listener {

// `peerId` gives this machine's peer id in base58 ("" without a host).
void registerIdentityRoutes(api::listenerWeb& web, std::function<std::string()> peerId);
// `usage` may be null (an absent counter).
void registerRelayUsageRoute(api::listenerWeb& web, const relayUsage* usage);
void registerFeatureAPI(api::listenerWeb& web, featureActions& actions);

}  // namespace zv::listener
