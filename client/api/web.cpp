/*
 * Collects route registrars by area and turns them into the request table. Registrars are stored
 * first and run each time routes() is called, so router() and Handler() produce a table of what
 * was registered at that moment; areas added later need a new one.
 */
#include "client/api/web.h"

#include "core/json/gojson.h"

namespace zv::api {

void writeJSON(http::Response& w, const json::Json& v) {
  w.setHeader("Content-Type", "application/json");
  w.body = json::MarshalLine(v);
}

bool requirePost(const http::Request& req, http::Response& w, PostOnly rule,
                 std::string_view errorText) {
  if (req.method == "POST") return true;
  switch (rule) {
    case PostOnly::kPlain405:
      w.error(405, "POST only");
      break;
    case PostOnly::kJsonWithAllow:
      w.setHeader("Allow", "POST");
      // Differs from the next case by the Allow header alone.
      [[fallthrough]];
    case PostOnly::kJsonWithoutAllow:
      writeJSON(w, json::Json{{"error", std::string(errorText)}});
      break;
  }
  return false;
}

void listenerWeb::addArea(Area area, Registrar r) {
  std::lock_guard lk(mu_);
  registrars_.emplace(area, std::move(r));
}

std::vector<Route> listenerWeb::routes() {
  std::vector<std::pair<Area, Registrar>> regs;
  {
    // The registrars are copied and then run without the lock, because each receives this object
    // and could call addArea, which locks mu_ again.
    std::lock_guard lk(mu_);
    regs.assign(registrars_.begin(), registrars_.end());  // multimap: area order, then call order
  }
  std::vector<Route> out;
  for (auto& [area, r] : regs) r(*this, out);
  return out;
}

http::Mux listenerWeb::router() {
  http::Mux mux;
  for (auto& route : routes()) {
    // A body or upgrade entry takes precedence, and a plain handler set beside it is not
    // registered.
    if (route.body) {
      mux.handleBody(route.path, std::move(*route.body));
    } else if (route.upgrade) {
      mux.handleUpgrade(route.path, std::move(*route.upgrade));
    } else {
      mux.handle(route.path, std::move(route.handler));
    }
  }
  return mux;
}

http::Handler listenerWeb::Handler() { return router().handler(); }

}  // namespace zv::api
