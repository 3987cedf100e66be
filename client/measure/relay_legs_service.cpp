#include "client/measure/relay_legs_service.h"

#include "client/measure/relay_leg_table.h"
#include "core/runtime/task_group.h"

namespace zv::measure {

struct RelayLegsService::Impl {
  Impl(TaskGroup& parent, libp2p::HostPtr h, presence::RelayHolds& holds, measureGate& g)
      : tasks(parent.executor(), parent.context()),
        host(std::move(h)),
        table(holds),
        bridge(tasks.context(), *host, holds, table),
        gate(g),
        waiter(wakeableWaiter()) {}

  // Stopped and joined by the service's destructor, before the members below go away.
  TaskGroup tasks;
  libp2p::HostPtr host;
  RelayLegTable table;
  RelayLegBridge bridge;
  measureGate& gate;
  LegKick kick;
  std::unique_ptr<LegWaiter> waiter;
};

RelayLegsService::RelayLegsService(TaskGroup& tasks, libp2p::HostPtr host,
                                   presence::RelayHolds& holds, measureGate& gate)
    : impl_(std::make_unique<Impl>(tasks, std::move(host), holds, gate)) {
  auto* i = impl_.get();
  i->tasks.spawn("relay legs",
                 measureRelayLegs(i->tasks.context(), i->bridge, i->gate, i->kick, *i->waiter));
}

RelayLegsService::~RelayLegsService() {
  // A measurement in flight ends on the cancellation (its stream is reset) and releases the
  // gate on its way out.
  impl_->tasks.stop("relay legs stopping");
  impl_->tasks.join();
}

json::Json RelayLegsService::answer(std::string_view measureParam) {
  auto views = impl_->table.views();
  return relayLegsAnswer(&views, &impl_->kick, measureParam);
}

json::Json relayLegsRouteAnswer(RelayLegsService* service, std::string_view measureParam) {
  if (!service) return relayLegsAnswer(nullptr, nullptr, measureParam);
  return service->answer(measureParam);
}

}  // namespace zv::measure
