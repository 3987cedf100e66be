#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/stats/relay_usage.h"
#include "client/stats/traffic_tracker.h"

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

void registerActivityRoute(listenerWeb& web, const stats::trafficTracker* traffic) {
  web.addArea(Area::kUsers, [traffic](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/activity",
                      [traffic](const http::Request&, http::Response& w) {
                        json::Json rows = json::Json::array();
                        if (traffic) {
                          for (const auto& r : traffic->snapshot())
                            rows.push_back(stats::toJson(r));
                        }
                        // File sends, chat lines and shared-folder operations come with their
                        // areas; until then there are none.
                        writeJSON(w, json::Json{{"traffic", std::move(rows)},
                                                {"files", json::Json::array()},
                                                {"current", json::Json::object()},
                                                {"chat", json::Json::array()},
                                                {"ops", json::Json::array()},
                                                {"ops_running", 0}});
                      },
                      false});
  });
}

}  // namespace zv::api
