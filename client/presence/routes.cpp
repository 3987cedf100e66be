/*
 * Connects HTTP paths to the identity key, the relay usage counter and the feature switches. Each
 * register function adds a callback to a settings or features area, and that callback appends the
 * routes whose handlers do the work per request. The handlers keep the `usage` pointer and the
 * `actions` reference, not copies, so both objects must outlive the API object's use of them.
 */
#include "client/presence/routes.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "client/presence/identity_key.h"
#include "core/logcenter/events.h"

namespace zv::listener {

void registerIdentityRoutes(api::listenerWeb& web, std::function<std::string()> peerId) {
  web.addArea(api::Area::kSettings, [peerId](api::listenerWeb&, std::vector<api::Route>& routes) {
    routes.push_back({"/api/identity",
                      [peerId](const http::Request&, http::Response& w) {
                        auto path = listenerIdentityPath();
                        struct stat st {};
                        // A known path is not enough: without a file that `stat` can reach, the
                        // answer still shows the path but has "persistent" false.
                        const bool persistent = path && ::stat(path->c_str(), &st) == 0;
                        // An empty `peerId` function is tested first, because calling it would
                        // throw `std::bad_function_call`.
                        api::writeJSON(w, json::Json{{"peer", peerId ? peerId() : ""},
                                                     {"path", path ? *path : ""},
                                                     {"persistent", persistent}});
                      },
                      false});
    routes.push_back(
        {"/api/identity/forget",
         [](const http::Request& req, http::Response& w) {
           // On refusal `requirePost` has already written the answer, so the handler must return
           // without writing another.
           if (!api::requirePost(req, w, api::PostOnly::kJsonWithAllow,
                                 "use POST to clear the identity")) {
             return;
           }
           auto removed = ForgetListenerIdentity();
           if (!removed) {
             api::writeJSON(w, json::Json{{"error", removed.error().text}});
             return;
           }
           // Reached also when there was no key file to remove; `removed` is then false in both
           // the log and the answer.
           logcenter::LogRole("listener", "identity", "cleared", "listener identity cleared",
                              {{"removed", *removed}});
           api::writeJSON(w, json::Json{{"removed", *removed}, {"restart_required", true}});
         },
         true});
  });
}

void registerRelayUsageRoute(api::listenerWeb& web, const relayUsage* usage) {
  web.addArea(api::Area::kSettings, [usage](api::listenerWeb&, std::vector<api::Route>& routes) {
    routes.push_back({"/api/relayusage",
                      [usage](const http::Request&, http::Response& w) {
                        api::writeJSON(w, usage ? usage->snapshot() : emptyUsageSnapshot());
                      },
                      false});
  });
}

void registerFeatureAPI(api::listenerWeb& web, featureActions& actions) {
  web.addArea(api::Area::kFeatures, [&actions](api::listenerWeb&, std::vector<api::Route>& routes) {
    routes.push_back({"/api/features",
                      [&actions](const http::Request&, http::Response& w) {
                        api::writeJSON(w, handleFeatures(actions));
                      },
                      false});
    routes.push_back({"/api/features/set",
                      [&actions](const http::Request& req, http::Response& w) {
                        api::writeJSON(w, handleSetFeature(actions, req.query("cap"),
                                                           req.query("default"), req.query("on")));
                      },
                      true});
  });
}

}  // namespace zv::listener
