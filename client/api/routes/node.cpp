#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/node/identity_key.h"
#include "core/logcenter/events.h"

namespace zv::api {

void registerIdentityRoutes(listenerWeb& web, std::function<std::string()> peerId) {
  web.addArea(Area::kSettings, [peerId](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/identity",
                      [peerId](const http::Request&, http::Response& w) {
                        auto path = node::listenerIdentityPath();
                        struct stat st {};
                        const bool persistent = path && ::stat(path->c_str(), &st) == 0;
                        writeJSON(w, json::Json{{"peer", peerId ? peerId() : ""},
                                                {"path", path ? *path : ""},
                                                {"persistent", persistent}});
                      },
                      false});
    routes.push_back(
        {"/api/identity/forget",
         [](const http::Request& req, http::Response& w) {
           if (!requirePost(req, w, PostOnly::kJsonWithAllow, "use POST to clear the identity")) {
             return;
           }
           auto removed = node::ForgetListenerIdentity();
           if (!removed) {
             writeJSON(w, json::Json{{"error", removed.error().text}});
             return;
           }
           logcenter::LogRole("listener", "identity", "cleared", "listener identity cleared",
                              {{"removed", *removed}});
           writeJSON(w, json::Json{{"removed", *removed}, {"restart_required", true}});
         },
         true});
  });
}

}  // namespace zv::api
