// "/api/info" and "/api/lang": what the web application reads to show this machine.
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::api {

// Two values are not passed on as they are. A relayExpiry equal to the default WallTime becomes an
// empty string, and another time is floored to whole seconds before formatting. An empty route is
// shown as "(connecting)".
json::Json infoJson(const InfoFacts& f) {
  // A map: the 17 keys in ascending order.
  return json::Json{
      {"auth_count", f.authCount},
      {"bytes", f.bytes},
      {"dir_root", f.dirRoot},
      {"frames", f.frames},
      {"identity_error", f.identityError},
      {"os", f.os},
      {"peer_id", f.peerId},
      {"pending", f.pending},
      {"relay_expiry",
       f.relayExpiry == WallTime{}
           ? std::string()
           : text::formatRFC3339(std::chrono::floor<std::chrono::seconds>(f.relayExpiry))},
      {"role", "listener"},
      {"route", f.route.empty() ? "(connecting)" : f.route},
      {"server_name", f.serverName},
      {"signal", f.signal},
      {"version", f.version},
      {"warn", f.warn},
      {"web_url", f.webURL},
      {"zarvane", true}};
}

// The handler owns a copy of facts and calls it for each request, so an answer shows the values of
// that moment. The function must stay callable for as long as the route exists.
void registerInfoRoute(listenerWeb& web, std::function<InfoFacts()> facts) {
  web.addArea(Area::kInfo, [facts](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back(
        {"/api/info",
         [facts](const http::Request&, http::Response& w) { writeJSON(w, infoJson(facts())); },
         false});
  });
}

void registerLangRoute(listenerWeb& web, LangDeps deps) {
  // The callbacks are copied into the route table, and this shared pointer lets the copies use one
  // LangDeps.
  auto d = std::make_shared<const LangDeps>(std::move(deps));
  web.addArea(Area::kLang, [d](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/lang",
                      [d](const http::Request& req, http::Response& w) {
                        const std::string value(text::trimAsciiSpace(req.query("value")));
                        // A blank value only reads. A change has to come before the two reads
                        // below, so that the answer carries the language and title that hold after
                        // it.
                        if (!value.empty()) d->setLanguage(value);
                        writeJSON(w, json::Json{{"lang", d->language()}, {"title", d->title()}});
                      },
                      true});
  });
}

}  // namespace zv::api
