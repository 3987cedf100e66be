// The run log: a stream of structured entries, each with a time, the run's session id, a
// component ("halvik.zarvane.dir"), an optional peer id, an event name, a message and data
// fields. Entries reach their sinks through the Appender interface: the session store
// (store.h), the uploader (reporter.h) and the fan-out that copies an entry to several.
// Any thread may append; every sink guards its own state.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/json/gojson.h"

namespace zv::logcenter {

// Data fields by name; a map, so that their JSON comes out in key order.
using Data = std::map<std::string, json::Json>;

struct Entry {
  std::string time;  // RFC 3339, local offset, trimmed fraction
  std::string sessionId;
  std::string component;
  std::string peerId;  // left out of the JSON when empty
  std::string event;
  std::string message;
  Data data;  // left out of the JSON when empty
};

// The entry's JSON object, keys in the order time, session_id, component, peer_id, event,
// message, data.
json::Json toJson(const Entry& e);
std::string marshalEntry(const Entry& e);
// Reads an entry back (unknown keys ignored).
Result<Entry> parseEntry(std::string_view line);

// The run-log time form of a moment.
std::string timeText(std::chrono::system_clock::time_point t);
std::string nowText();

class Appender {
 public:
  virtual ~Appender() = default;
  virtual Status Append(const Entry& e) = 0;
};

// Copies every entry to each sink in order, each with its own copy of the data; sink
// errors are ignored. A null sink in the list is skipped.
class FanoutAppender final : public Appender {
 public:
  explicit FanoutAppender(std::vector<std::shared_ptr<Appender>> sinks)
      : sinks_(std::move(sinks)) {}
  Status Append(const Entry& e) override;

 private:
  const std::vector<std::shared_ptr<Appender>> sinks_;
};

}  // namespace zv::logcenter
