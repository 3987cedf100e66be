// The local management API object and its conventions.
//
// Every route answers JSON through writeJSON: status 200 (failures too, as {"error": "..."}),
// Content-Type application/json, HTML characters escaped, one trailing newline. Routes are
// exact paths; each area of the program adds its routes through a registrar, and Handler()
// builds the table in the fixed order of the areas, so the table reads the same whatever
// order the areas were wired in. Any method is accepted unless the route checks it with
// one of the method rules below.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http.h"
#include "core/json/json_fwd.h"

namespace zv::api {

// Writes a route's JSON answer; an earlier status set by the handler is kept.
void writeJSON(http::Response& w, const json::Json& v);

// Method rules of the routes that change something.
enum class PostOnly {
  kPlain405,         // 405 with the plain text "POST only"
  kJsonWithAllow,    // 200, "Allow: POST", {"error": text}
  kJsonWithoutAllow  // 200, {"error": text}
};
// True when the request is a POST; otherwise answers by the rule and returns false.
bool requirePost(const http::Request& req, http::Response& w, PostOnly rule,
                 std::string_view errorText = {});

// The areas of the table, in the order their routes are registered.
enum class Area {
  kInfo,  // "/api/info", "/api/relays", "/api/settings"
  kAccount,
  kService,
  kPeers,     // peers, chat, files, remote desktop, channels, ...
  kSettings,  // relay usage, identity, settings, invites, natdebug
  kIdentity,  // guest-style sign-in
  kUsers,     // users, grants, pending, activity, "/api/log"
  kFeatures,  // control, shell, vnc, proxy, permits, chat, features, update
  kLang,
  kUIPacks,
};

struct Route {
  std::string path;
  http::Handler handler;
  bool mutates = false;  // changes state: for read-only modes and auditing
  // Set instead of `handler` for a route whose body streams to a file (uploads) or that
  // takes a WebSocket (see core/http/http.h).
  std::optional<http::BodyRoute> body = std::nullopt;
  std::optional<http::UpgradeRoute> upgrade = std::nullopt;
};

class listenerWeb {
 public:
  using Registrar = std::function<void(listenerWeb&, std::vector<Route>&)>;

  // Adds an area's routes; several registrars may serve one area (kept in call order).
  void addArea(Area area, Registrar r);
  // The table over every registered route, and the same as one handler.
  http::Mux router();
  http::Handler Handler();
  // The routes in table order (for listings and tests).
  std::vector<Route> routes();

 private:
  std::mutex mu_;
  std::multimap<Area, Registrar> registrars_;  // guarded by mu_
};

}  // namespace zv::api
