/*
 * Adds two JSON routes that report state without changing it: relay usage, and an activity view
 * joining traffic rows with the file panel's state. Registering stores a closure over the source
 * pointers; the route entries are made when the table is built, and each request then takes fresh
 * snapshots. The pointers are captured raw, so the sources must outlive the handlers. A null
 * source yields an empty section, not an error.
 */
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/files/panel_state.h"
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

void registerActivityRoute(listenerWeb& web, const stats::trafficTracker* traffic,
                           const files::PanelState* panel) {
  web.addArea(Area::kUsers, [traffic, panel](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/activity",
                      [traffic, panel](const http::Request&, http::Response& w) {
                        // Starts as an explicit array because a default JSON value is null;
                        // without a tracker the client still gets [] to loop over.
                        json::Json rows = json::Json::array();
                        if (traffic) {
                          for (const auto& r : traffic->snapshot())
                            rows.push_back(stats::toJson(r));
                        }
                        json::Json files = json::Json::array();
                        json::Json current = json::Json::object();
                        if (panel) {
                          // One snapshot feeds both "files" and "current", so the two describe the
                          // same moment even if the panel changes meanwhile.
                          const files::PanelSnapshot s = panel->Snapshot();
                          files = files::panelFilesJson(s);
                          current = files::panelCurrentJson(s);
                        }
                        // Chat lines and shared-folder operations come with their areas;
                        // until then there are none.
                        writeJSON(w, json::Json{{"traffic", std::move(rows)},
                                                {"files", std::move(files)},
                                                {"current", std::move(current)},
                                                {"chat", json::Json::array()},
                                                {"ops", json::Json::array()},
                                                {"ops_running", 0}});
                      },
                      false});
  });
}

}  // namespace zv::api
