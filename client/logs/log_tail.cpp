/*
 * Reads one page of the process log tail and turns it into JSON, lines and next number coming from
 * the same Since call.
 */
#include "client/logs/log_tail.h"

#include "core/json/gojson.h"
#include "core/proclog/proclog.h"

namespace zv::logs {

json::Json logTail(std::uint64_t since) {
  auto page = proclog::Tail().Since(since, 300);
  json::Json lines = json::Json::array();
  for (const auto& l : page.lines) lines.push_back(proclog::toJson(l));
  return json::Json{{"lines", std::move(lines)}, {"next", page.next}};
}

}  // namespace zv::logs
