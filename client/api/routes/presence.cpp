/*
 * Answers with the relay state as JSON, asking the presence object afresh on each request through
 * a pointer the route holds but does not own.
 */
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/presence/signal_presence.h"

namespace zv::api {

void registerRelaysRoute(listenerWeb& web, presence::SignalPresence& presence) {
  auto* p = &presence;
  web.addArea(Area::kInfo, [p](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/relays",
                      [p](const http::Request&, http::Response& w) { writeJSON(w, p->relays()); },
                      false});
  });
}

}  // namespace zv::api
