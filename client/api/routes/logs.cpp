/*
 * Adds the log panel's tail route and the switch for libp2p debug logging. The tail is stateless
 * here: the caller sends the since number and logTail picks what to return. The debug route
 * changes the switch only when the query has an "on" key, then answers the status read afterwards,
 * so one path serves both reading and setting.
 */
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/api/routes/routes.h"
#include "client/logs/libp2p_log.h"
#include "client/logs/log_tail.h"
#include "core/text/space.h"

namespace zv::api {

void registerLogTail(listenerWeb& web) {
  web.addArea(Area::kUsers, [](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/log",
                      [](const http::Request& req, http::Response& w) {
                        // A missing or unreadable since counts as 0.
                        std::uint64_t since = 0;
                        const std::string s = req.query("since");
                        // from_chars reads "12ab" as 12 without an error, so the end position is
                        // checked too and since goes back to 0.
                        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), since);
                        if (ec != std::errc() || end != s.data() + s.size()) since = 0;
                        writeJSON(w, logs::logTail(since));
                      },
                      false});
  });
}

namespace {

// The first value of `key` when the query has the key at all (an empty value included).
std::optional<std::string> queryValue(const http::Request& req, std::string_view key) {
  std::string_view q = req.rawQuery;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    // The last part has no '&' and must empty q to end the loop: npos + 1 wraps to 0, which would
    // leave q unchanged for good.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = part.find('=');
    // With no '=' eq is npos, so substr takes the whole part as the key. Keys are unescaped before
    // comparing, so "%6Fn=1" matches "on".
    if (http::queryUnescape(part.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : http::queryUnescape(part.substr(eq + 1));
  }
  return std::nullopt;
}

json::Json natDebugStatus() {
  json::Json systems = json::Json::array();
  for (const auto& s : logs::holePunchSubsystems()) systems.push_back(s);
  return json::Json{
      {"on", logs::libp2pDebug()},
      {"systems", std::move(systems)},
      {"where", "halvik's own log \u2014 the log panel, the log file and the log centre"},
      {"initiator",
       "the listener is libp2p's hole-punch initiator, so switch it on there too for "
       "the fuller account"}};
}

}  // namespace

void registerNatDebugRoute(listenerWeb& web) {
  web.addArea(Area::kSettings, [](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/natdebug",
                      [](const http::Request& req, http::Response& w) {
                        // "on=" is present but empty, so it switches logging off, while a query
                        // without the key changes nothing. " TRUE " is trimmed and lowered to
                        // "true" and switches it on.
                        if (auto on = queryValue(req, "on")) {
                          std::string v(text::trimAsciiSpace(*on));
                          // tolower is undefined for negative values, which a plain char can hold
                          // for non-ASCII bytes, hence the cast.
                          for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
                          logs::setLibp2pDebug(v == "1" || v == "true");
                        }
                        writeJSON(w, natDebugStatus());
                      },
                      true});
  });
}

}  // namespace zv::api
