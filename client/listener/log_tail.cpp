/*
 * Answers a poll of the process log with a page of lines and the number to continue from.
 */
#include "client/listener/log_tail.h"

#include <charconv>

#include "core/json/gojson.h"
#include "core/proclog/proclog.h"

namespace zv::listener {

void handleLogTail(const http::Request& req, http::Response& w, api::WriteJSON writeJSON) {
  uint64_t since = 0;
  std::string s = req.query("since");
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), since, 10);
  // The whole value must be a number: "12x" stops early, "-1" and an empty value don't parse, and
  // one beyond 64 bits is out of range. All of these start again from 0.
  if (ec != std::errc() || end != s.data() + s.size()) since = 0;
  auto page = proclog::Tail().Since(since, 300);
  json::Json lines = json::Json::array();
  for (const auto& l : page.lines) lines.push_back(proclog::toJson(l));
  writeJSON(w, json::Json{{"lines", std::move(lines)}, {"next", page.next}});
}

void registerLogTail(api::listenerWeb& web) {
  web.addArea(api::Area::kUsers, [](api::listenerWeb&, std::vector<api::Route>& routes) {
    routes.push_back(
        {"/api/log",
         [](const http::Request& req, http::Response& w) { handleLogTail(req, w, api::writeJSON); },
         false});
  });
}

}  // namespace zv::listener
