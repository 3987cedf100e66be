// The run-time switches of the test doubles and the request journal every role writes.
//
// Switches are one JSON object that tests change through the control port (a JSON merge
// patch: a key set to null is removed). Each role reads the keys it knows on every request,
// so a change takes effect at once. The keys are listed in tests/doubles/README.md.
//
// The journal keeps every request a role receives, one JSON object a line, in a file (for
// tests that read it after the fact) and the latest entries in memory (for the control
// port). Both classes may be used from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json/gojson.h"

namespace zv::doubles {

using json::Json;

class Switches {
 public:
  Json snapshot() const;
  // Merges `patch` (an object) into the switches; null values remove keys. The change
  // callback then runs with the new switches, outside the lock.
  Status merge(const Json& patch);
  // Set once before the switches are shared.
  void setOnChange(std::function<void(const Json&)> cb) { onChange_ = std::move(cb); }

 private:
  std::function<void(const Json&)> onChange_;
  mutable std::mutex mu_;
  Json values_ = Json::object();  // guarded by mu_
};

// The delay and status an HTTP switch asks for one path, read from "http": {prefix: {...}}
// (the longest matching prefix wins).
struct HttpFault {
  int status = 0;  // 0: answer normally
  int delayMs = 0;
};
HttpFault httpFaultFor(const Json& switches, std::string_view path);

class Journal {
 public:
  // An empty path keeps entries in memory only.
  explicit Journal(std::string path, std::size_t keep = 2000);

  // Appends {"role", "at", ...fields} as one line.
  void record(std::string_view role, Json fields);
  // The kept entries of one role (every role when empty), oldest first.
  Json entries(std::string_view role) const;

 private:
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::ofstream file_;     // guarded by mu_
  std::deque<Json> tail_;  // guarded by mu_
};

}  // namespace zv::doubles
