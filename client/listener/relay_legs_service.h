// The relay-leg measurement as the listener runs it: the measurement task on a thread of its
// own over the listener host and the relay table, the results beside the table, the wake
// channel, and the "/api/peers/relaylegs" route.
//
//   auto legs = std::make_unique<RelayLegsService>(ctx, host, holds, app.gate());
//   registerRelayLegsRoute(web, [&] { return legs.get(); });   // null until started
//
// Destroying the service stops the task (a measurement in flight is abandoned and its gate
// released) and joins its thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "client/api/web.h"
#include "client/listener/relay_holds.h"
#include "client/presence/measure_gate.h"
#include "client/presence/relay_legs.h"
#include "core/base/context.h"
#include "core/json/json_fwd.h"
#include "libp2p/host/host.h"

namespace zv::listener {

class RelayLegsService {
 public:
  RelayLegsService(const ContextPtr& ctx, libp2p::HostPtr host, RelayHolds& holds,
                   measureGate& gate);
  ~RelayLegsService();
  RelayLegsService(const RelayLegsService&) = delete;
  RelayLegsService& operator=(const RelayLegsService&) = delete;

  // The route's answer for the first value of the "measure" query parameter.
  json::Json answer(std::string_view measureParam);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The route's answer with the service that runs now (null before the signal loop started).
json::Json relayLegsRouteAnswer(RelayLegsService* service, std::string_view measureParam);

// "/api/peers/relaylegs" for every method; `current` gives the running service or null.
void registerRelayLegsRoute(api::listenerWeb& web, std::function<RelayLegsService*()> current);

}  // namespace zv::listener
