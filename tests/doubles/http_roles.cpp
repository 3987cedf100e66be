/*
 * Builds the handlers for the web, log, account and control roles over one shared Env. The first
 * three are wrapped by faulty(), which journals the request, applies the switched delay or
 * failure, and only then calls the role's own code. The control handler is left unwrapped, so an
 * "http" switch cannot cut off the port that would undo it. The handlers keep a reference to the
 * Env, which must outlive them.
 */
#include "tests/doubles/http_roles.h"

#include <thread>

#include "core/json/record.h"

namespace zv::doubles {
namespace {

void replyJson(http::Response& resp, int status, const Json& body) {
  resp.status = status;
  resp.setHeader("Content-Type", "application/json");
  resp.body = json::MarshalLine(body);
}

// Records the request, then applies the "http" switch for its path before `inner` runs.
http::Handler faulty(std::string role, Env& env, http::Handler inner) {
  // The journal entry is made before the delay and the failure, so a request that is switched to
  // fail still shows up. With {"status": 500, "delay_ms": 3000} the caller waits three seconds and
  // then gets the 500; with a delay alone, `inner` answers late.
  return [role = std::move(role), &env, inner = std::move(inner)](const http::Request& req,
                                                                  http::Response& resp) {
    Json fields = Json::object();
    fields["method"] = req.method;
    fields["path"] = req.path;
    if (!req.rawQuery.empty()) fields["query"] = req.rawQuery;
    if (!req.body.empty()) {
      auto parsed = json::Parse(req.body);
      // A body that is not JSON is kept as a plain string rather than dropped.
      fields["body"] = parsed ? std::move(*parsed) : Json(req.body);
    }
    env.journal.record(role, std::move(fields));
    auto fault = httpFaultFor(env.switches.snapshot(), req.path);
    if (fault.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
    if (fault.status != 0) return resp.error(fault.status, "switched to fail");
    inner(req, resp);
  };
}

}  // namespace

http::Handler webHandler(Env& env) {
  return faulty("web", env, [&env](const http::Request& req, http::Response& resp) {
    // env.info is tested at each request, and an unset one answers like an unknown path.
    if (req.path != "/api/info" || !env.info) return resp.error(404, "404 page not found");
    if (req.method != "GET") return resp.error(405, "method not allowed");
    replyJson(resp, 200, wire::toJson(env.info()));
  });
}

http::Handler logsHandler(Env& env) {
  return faulty("logcenter", env, [&env](const http::Request& req, http::Response& resp) {
    const bool batch = req.path == "/logcenter/logs";
    if (!batch && req.path != "/logcenter/log") return resp.error(404, "404 page not found");
    if (req.method != "POST") return resp.error(405, "method not allowed");
    auto parsed = json::Parse(req.body);
    if (!parsed || (batch ? !parsed->is_array() : !parsed->is_object())) {
      return resp.error(400, batch ? "want a JSON array of entries" : "want one JSON entry");
    }
    // A single entry is wrapped in an array so that both paths share the loop. A batch of three
    // leaves one "logcenter" record from faulty() and three "logs" records.
    Json entries = batch ? std::move(*parsed) : Json::array({std::move(*parsed)});
    for (auto& e : entries) env.journal.record("logs", Json{{"entry", std::move(e)}});
    replyJson(resp, 200, Json{{"ok", true}});
  });
}

http::Handler accountHandler(Env& env) {
  return faulty("account", env, [&env](const http::Request& req, http::Response& resp) {
    if (env.account == nullptr) return resp.error(404, "404 page not found");
    // The switches are read here anew, after any delay in faulty(), so a change made during the
    // wait reaches the service.
    env.account->serve(req, resp, env.switches.snapshot());
  });
}

http::Handler controlHandler(Env& env) {
  return [&env](const http::Request& req, http::Response& resp) {
    if (req.path == "/state" && req.method == "GET") {
      Json out = Json::object();
      out["switches"] = env.switches.snapshot();
      // The keys "signal" and "account" are left out when that role does not run here.
      if (env.registry) out["signal"] = env.registry->dump();
      if (env.account) out["account"] = env.account->dump();
      return replyJson(resp, 200, out);
    }
    if (req.path == "/switches" && req.method == "POST") {
      auto patch = json::Parse(req.body);
      if (!patch) return resp.error(400, patch.error().text);
      if (auto st = env.switches.merge(*patch); !st) return resp.error(400, st.error().text);
      // Answers with the whole set after the merge, not just the patch.
      return replyJson(resp, 200, env.switches.snapshot());
    }
    if (req.path == "/journal" && req.method == "GET") {
      return replyJson(resp, 200, env.journal.entries(req.query("role")));
    }
    // A known path with the wrong method also ends here, as 404 and not 405.
    resp.error(404, "404 page not found");
  };
}

}  // namespace zv::doubles
