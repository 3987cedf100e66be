#include <charconv>
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/logs/log_tail.h"

namespace zv::api {

void registerLogTail(listenerWeb& web) {
  web.addArea(Area::kUsers, [](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/log",
                      [](const http::Request& req, http::Response& w) {
                        // A missing or unreadable since counts as 0.
                        std::uint64_t since = 0;
                        const std::string s = req.query("since");
                        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), since);
                        if (ec != std::errc() || end != s.data() + s.size()) since = 0;
                        writeJSON(w, logs::logTail(since));
                      },
                      false});
  });
}

}  // namespace zv::api
