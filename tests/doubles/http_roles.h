// The HTTP roles of the test doubles, as handlers for core/http's server:
// - the registry web service: GET "/api/info" answering the signal's SignalWebInfo;
// - the log endpoint: POST "/logcenter/logs" (a JSON array of entries) and POST
//   "/logcenter/log" (one entry), each entry kept in the journal under the role "logs";
// - the account service under "/api/account/" (account.h);
// - the control port: GET "/state" dumps switches and state, POST "/switches" merges a
//   JSON patch into the switches, GET "/journal?role=" gives the kept journal entries.
// Every role but the control port records each request in the journal and obeys the
// "http" switch: {"<path prefix>": {"status": 500, "delay_ms": 3000}}.
#pragma once

#include <functional>

#include "core/http/http.h"
#include "core/wire/signal_records.h"
#include "tests/doubles/account.h"
#include "tests/doubles/registry.h"
#include "tests/doubles/switches.h"

namespace zv::doubles {

struct Env {
  Switches& switches;
  Journal& journal;
  Registry* registry = nullptr;               // may be null when no signal runs here
  AccountService* account = nullptr;          // may be null
  std::function<wire::SignalWebInfo()> info;  // the web service's answer; unset: 404
};

http::Handler webHandler(Env& env);
http::Handler logsHandler(Env& env);
http::Handler accountHandler(Env& env);
http::Handler controlHandler(Env& env);

}  // namespace zv::doubles
