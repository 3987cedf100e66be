#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/measure/relay_legs_service.h"

namespace zv::api {

void registerRelayLegsRoute(listenerWeb& web, std::function<measure::RelayLegsService*()> current) {
  web.addArea(Area::kInfo, [current](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/peers/relaylegs",
                      [current](const http::Request& r, http::Response& w) {
                        writeJSON(w, measure::relayLegsRouteAnswer(current(), r.query("measure")));
                      },
                      false});
  });
}

}  // namespace zv::api
