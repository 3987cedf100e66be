/*
 * Runs the measurement coroutine on a private io_context and thread, while requests read its
 * results from other threads through the shared table and wake it through the kick. The context
 * given to the coroutine is a child, so stopping this service leaves the parent running.
 */
#include "client/listener/relay_legs_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "client/listener/relay_leg_table.h"

namespace zv::listener {

struct RelayLegsService::Impl {
  Impl(const ContextPtr& parent, libp2p::HostPtr h, RelayHolds& holds, measureGate& g)
      : ctx(parent->child()),
        host(std::move(h)),
        table(holds),
        bridge(ctx, *host, holds, table),
        gate(g),
        waiter(sleepingWaiter()) {}

  // The bridge is built from ctx, host and table, so these must stay declared above it.
  ContextPtr ctx;
  libp2p::HostPtr host;
  RelayLegTable table;
  RelayLegBridge bridge;
  measureGate& gate;
  LegKick kick;
  std::unique_ptr<LegWaiter> waiter;
  // Declared last: destroyed first, so abandoned coroutine frames (and the gate holds in
  // them) go away while everything they refer to still exists.
  boost::asio::io_context ioc;
  std::thread thread;
};

RelayLegsService::RelayLegsService(const ContextPtr& ctx, libp2p::HostPtr host, RelayHolds& holds,
                                   measureGate& gate)
    : impl_(std::make_unique<Impl>(ctx, std::move(host), holds, gate)) {
  auto* i = impl_.get();
  // Spawned before the thread starts, because run() returns at once when the io_context has no
  // work.
  boost::asio::co_spawn(i->ioc, measureRelayLegs(i->ctx, i->bridge, i->gate, i->kick, *i->waiter),
                        boost::asio::detached);
  i->thread = std::thread([i] { i->ioc.run(); });
}

RelayLegsService::~RelayLegsService() {
  // Cancelling tells the task to end, and stop() makes run() return even if the coroutine is still
  // suspended. The join must come before impl_ goes, since the thread uses it through a raw
  // pointer.
  impl_->ctx->cancel("relay legs stopping");
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

json::Json RelayLegsService::answer(std::string_view measureParam) {
  auto views = impl_->table.views();
  return relayLegsAnswer(&views, &impl_->kick, measureParam);
}

json::Json relayLegsRouteAnswer(RelayLegsService* service, std::string_view measureParam) {
  if (!service) return relayLegsAnswer(nullptr, nullptr, measureParam);
  return service->answer(measureParam);
}

void registerRelayLegsRoute(api::listenerWeb& web, std::function<RelayLegsService*()> current) {
  // current is called for each request, so the route may be registered before the service exists.
  web.addArea(api::Area::kInfo, [current](api::listenerWeb&, std::vector<api::Route>& routes) {
    routes.push_back({"/api/peers/relaylegs",
                      [current](const http::Request& r, http::Response& w) {
                        api::writeJSON(w, relayLegsRouteAnswer(current(), r.query("measure")));
                      },
                      false});
  });
}

}  // namespace zv::listener
