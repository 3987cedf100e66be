/*
 * Adds the routes that list the installed user-interface packs and switch between them. The list
 * is discovered anew on each request, while a switch is handed to the pack registry, which accepts
 * or refuses the id. Failures go out as a JSON "error" field without touching the status. The
 * handlers hold the registry by reference, so it must outlive them; the log hook is copied and may
 * be empty.
 */
#include "client/frontend/uipacks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "core/http/http.h"
#include "core/text/gofmt.h"

namespace zv::api {

namespace {

// Whether the query string names the key at all (an empty value counts).
bool hasQueryKey(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    // After the last part the rest becomes empty, which ends the loop.
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // Without '=' the find gives npos and the whole part is the key, so both "id" and "id=" count.
    // The key is unescaped before comparing: "%69d=x" matches "id".
    if (http::queryUnescape(part.substr(0, part.find('='))) == key) return true;
  }
  return false;
}

}  // namespace

void registerUIPackRoutes(listenerWeb& web, frontend::UIPacks& packs, LogHook log) {
  web.addArea(Area::kUIPacks, [&packs, log](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/uipacks",
                      [&packs](const http::Request&, http::Response& w) {
                        json::Json list = json::Json::array();
                        for (const auto& e : packs.discover()) list.push_back(toJson(e));
                        json::Json dirs = json::Json::array();
                        for (const auto& d : packs.packDirs()) dirs.push_back(d);
                        writeJSON(w, json::Json{{"packs", std::move(list)},
                                                {"flag_override", packs.override()},
                                                {"dirs", std::move(dirs)}});
                      },
                      false});
    routes.push_back(
        {"/api/uipacks/select",
         [&packs, log](const http::Request& req, http::Response& w) {
           // A missing id is told apart from an empty one: "?id=" passes this test and reaches
           // selectFromAPI with an empty string.
           if (!hasQueryKey(req.rawQuery, "id")) {
             if (log) log("[ui] select: request carried no id parameter");
             writeJSON(w, json::Json{{"error", "no id given - pass id=builtin for the built-in UI"}});
             return;
           }
           const std::string id = req.query("id");
           if (auto st = packs.selectFromAPI(id); !st) {
             if (log) {
               log(fmt::format("[ui] switching to {} failed: {}", text::goQuote(id),
                               st.error().text));
             }
             writeJSON(w, json::Json{{"error", st.error().text}});
             return;
           }
           writeJSON(w, json::Json{{"status", "ok"}});
         },
         true});
  });
}

}  // namespace zv::api
