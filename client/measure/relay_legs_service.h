// The relay-leg measurement as the listener runs it: the measurement task in a task group of
// its own (under `tasks`) over the listener host and the relay table, the results beside the
// table and the wake channel; the "/api/peers/relaylegs" route answers from it
// (api::registerRelayLegsRoute).
//
//   auto legs = std::make_unique<RelayLegsService>(app.tasks(), host, presence->holds(), gate);
//
// Destroying the service stops the task (a measurement in flight is cut short and its gate
// released) and waits for it to end.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "client/measure/measure_gate.h"
#include "client/measure/relay_legs.h"
#include "client/presence/relay_holds.h"
#include "core/base/context.h"
#include "core/json/json_fwd.h"
#include "core/runtime/task_group.h"
#include "libp2p/host/host.h"

namespace zv::measure {

class RelayLegsService {
 public:
  RelayLegsService(TaskGroup& tasks, libp2p::HostPtr host, presence::RelayHolds& holds,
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

}  // namespace zv::measure
