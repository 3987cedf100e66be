/*
 * Lets a person list the permission requests waiting in the queue object and answer one of them.
 * The id in a listed row is what the answer sends back, and resolvePermit carries the decision to
 * the waiting asker. Refused and failed answers travel as an "error" field in the JSON body.
 */
#include "client/api/routes/approvals.h"
#include "client/api/routes/routes.h"
#include "core/json/gojson.h"
#include "core/text/space.h"

namespace zv::api {

using json::Json;

void handlePermitPending(ApprovalQueues& q, const http::Request&, http::Response& w) {
  Json rows = Json::array();
  for (const auto& r : q.permitRows()) {
    Json row = Json::object();
    row["id"] = r.id;
    row["label"] = r.label;
    row["cap"] = r.capability;
    json::putOmitEmpty(row, "note", r.note);
    row["waiting"] = r.waiting;
    rows.push_back(std::move(row));
  }
  api::writeJSON(w, rows);
}

void handlePermitResolve(ApprovalQueues& q, const http::Request& req, http::Response& w) {
  // A link followed or prefetched by a browser must not grant anything.
  if (!api::requirePost(req, w, api::PostOnly::kJsonWithAllow,
                        "use POST to answer a permission request")) {
    return;
  }
  const std::string id(text::trimAsciiSpace(req.query("id")));
  // Unlike the id, this value is not trimmed: "1" grants, while "true", "yes" or a missing value
  // refuses the request, and that refusal is still answered with "ok".
  const bool allow = req.query("allow") == "1";
  if (auto st = q.resolvePermit(id, allow); !st) {
    // A request that is gone keeps its own text; other errors get the prefix so the person knows
    // nothing was granted.
    if (st.error().kind == Errc::kNotFound) {
      api::writeJSON(w, Json{{"error", st.error().text}});
    } else {
      api::writeJSON(
          w, Json{{"error", "the grant could not be saved and was not made: " + st.error().text}});
    }
    return;
  }
  api::writeJSON(w, Json{{"ok", true}});
}

void registerPermitAPI(api::listenerWeb& web, ApprovalQueues& q) {
  web.addArea(api::Area::kFeatures, [&q](api::listenerWeb&, std::vector<api::Route>& routes) {
    routes.push_back(
        {"/api/permits/pending",
         [&q](const http::Request& r, http::Response& w) { handlePermitPending(q, r, w); }, false});
    routes.push_back(
        {"/api/permits/resolve",
         [&q](const http::Request& r, http::Response& w) { handlePermitResolve(q, r, w); }, true});
  });
}

}  // namespace zv::api
