#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/stats/relay_usage.h"

namespace zv::api {

void registerRelayUsageRoute(listenerWeb& web, const stats::relayUsage* usage) {
  web.addArea(Area::kSettings, [usage](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/relayusage",
                      [usage](const http::Request&, http::Response& w) {
                        writeJSON(w, usage ? usage->snapshot() : stats::emptyUsageSnapshot());
                      },
                      false});
  });
}

}  // namespace zv::api
