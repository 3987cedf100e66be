/*
 * Adds two JSON routes over one shared featureActions: a read that answers what handleFeatures
 * returns, and a set route that hands the cap, default and on query values, unaltered, to
 * handleSetFeature.
 */
#include "client/features/features.h"

#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"

namespace zv::api {

// Both handlers keep actions by reference, so it must outlive the routes.
void registerFeatureAPI(listenerWeb& web, features::featureActions& actions) {
  web.addArea(Area::kFeatures, [&actions](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/features",
                      [&actions](const http::Request&, http::Response& w) {
                        writeJSON(w, features::handleFeatures(actions));
                      },
                      false});
    routes.push_back({"/api/features/set",
                      [&actions](const http::Request& req, http::Response& w) {
                        writeJSON(
                            w, features::handleSetFeature(actions, req.query("cap"),
                                                          req.query("default"), req.query("on")));
                      },
                      true});
  });
}

}  // namespace zv::api
