// The listener's presence at the signal, started by runListener once the application object
// exists: the relay client on the listener host, the reservation table, the signal loop on
// its own thread (which arms the process goodbye first), the totals logger, and the
// "/api/relays" route. Destroying it stops both threads; the goodbye (runGoodbye) must run
// before the host goes away.
#pragma once

#include <memory>
#include <string>

#include "client/api/web.h"
#include "core/base/context.h"
#include "core/json/json_fwd.h"

namespace zv::listener {

class listenerApp;
class RelayLegsService;

struct SignalParams {
  std::string signal, web, tenant, region;
};

class SignalPresence {
 public:
  virtual ~SignalPresence() = default;
  // The "/api/relays" answer: {"relays": rows, "direct": counts by transport}.
  virtual json::Json relays() const = 0;
  // The relay-leg measurement (null when it is not running).
  virtual RelayLegsService* relayLegs() = 0;
};

std::unique_ptr<SignalPresence> startSignalPresence(const ContextPtr& ctx, listenerApp& app,
                                                    const SignalParams& p);

// "/api/relays" and "/api/peers/relaylegs" on the local API.
void registerRelaysRoute(api::listenerWeb& web, SignalPresence& presence);

}  // namespace zv::listener
