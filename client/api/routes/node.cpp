/*
 * Adds a route that reports the listener's identity and one that clears it. The first compares the
 * running peer id with the stored identity through identityPersistent; the second removes the
 * stored identity, logs that and tells the caller to restart. Both keep their own copies of the
 * paths.
 */
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/node/identity_key.h"
#include "core/logcenter/events.h"

namespace zv::api {

void registerIdentityRoutes(listenerWeb& web, StatePaths paths,
                            std::function<std::string()> peerId) {
  web.addArea(Area::kSettings, [paths, peerId](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/identity",
                      [paths, peerId](const http::Request&, http::Response& w) {
                        auto path = node::listenerIdentityPath(paths);
                        const std::string peer = peerId ? peerId() : "";
                        // peerId may be an unset function, which gives an empty text. An id that
                        // does not parse makes persistent false without calling
                        // identityPersistent.
                        auto running = libp2p::PeerId::parse(peer);
                        const bool persistent =
                            running && node::identityPersistent(paths, *running);
                        writeJSON(w, json::Json{{"peer", peer},
                                                {"path", path ? *path : ""},
                                                {"persistent", persistent}});
                      },
                      false});
    routes.push_back(
        {"/api/identity/forget",
         [paths](const http::Request& req, http::Response& w) {
           // A request refused here must return before the removal below, so that a plain GET
           // cannot clear the identity.
           if (!requirePost(req, w, PostOnly::kJsonWithAllow, "use POST to clear the identity")) {
             return;
           }
           auto removed = node::ForgetListenerIdentity(paths);
           if (!removed) {
             writeJSON(w, json::Json{{"error", removed.error().text}});
             return;
           }
           // Logged only once the removal has succeeded; a failure has already been answered
           // above.
           logcenter::LogRole("listener", "identity", "cleared", "listener identity cleared",
                              {{"removed", *removed}});
           writeJSON(w, json::Json{{"removed", *removed}, {"restart_required", true}});
         },
         true});
  });
}

}  // namespace zv::api
