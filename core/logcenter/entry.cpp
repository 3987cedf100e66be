/*
 * Turns run-log entries into JSON and back, stamps times, and copies one entry to several sinks.
 * Writing goes through toJson; parseEntry is the lenient reverse, where a field it cannot use
 * stays empty.
 */
#include "core/logcenter/entry.h"

#include "core/json/gojson.h"
#include "core/text/gofmt.h"

namespace zv::logcenter {

json::Json toJson(const Entry& e) {
  json::Json j = json::Json::object();
  // The order of these assignments is the key order of the output, so a new field's place matters.
  j["time"] = e.time;
  j["session_id"] = e.sessionId;
  j["component"] = e.component;
  if (!e.peerId.empty()) j["peer_id"] = e.peerId;
  j["event"] = e.event;
  j["message"] = e.message;
  if (!e.data.empty()) {
    json::Json d = json::Json::object();
    for (const auto& [k, v] : e.data) d[k] = v;
    j["data"] = std::move(d);
  }
  return j;
}

std::string marshalEntry(const Entry& e) { return json::Marshal(toJson(e)); }

Result<Entry> parseEntry(std::string_view line) {
  auto j = json::Parse(line);
  if (!j) return std::move(j).error();
  if (!j->is_object()) return makeError(Errc::kInvalid, "run-log entry is not an object");
  Entry e;
  auto text = [&](const char* key, std::string& out) {
    // A missing key or a value that is not a string leaves the field empty instead of failing the
    // line.
    if (auto it = j->find(key); it != j->end() && it->is_string()) out = it->get<std::string>();
  };
  text("time", e.time);
  text("session_id", e.sessionId);
  text("component", e.component);
  text("peer_id", e.peerId);
  text("event", e.event);
  text("message", e.message);
  if (auto it = j->find("data"); it != j->end() && it->is_object()) {
    for (auto d = it->begin(); d != it->end(); ++d) e.data[d.key()] = d.value();
  }
  return e;
}

std::string timeText(std::chrono::system_clock::time_point t) { return text::formatRFC3339(t); }

std::string nowText() { return timeText(std::chrono::system_clock::now()); }

Status FanoutAppender::Append(const Entry& e) {
  for (const auto& sink : sinks_) {
    if (!sink) continue;
    Entry copy = e;  // each sink gets a data map of its own
    (void)sink->Append(copy);
  }
  // Success is returned whatever the sinks answered, so a caller cannot learn of a failed sink
  // from here.
  return {};
}

}  // namespace zv::logcenter
