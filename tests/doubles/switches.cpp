/*
 * Keeps the changeable switches, derives HTTP faults from them and records requests. Switches and
 * Journal each copy data in and out under their own mutex, so callers work on private copies and
 * hold no lock while they do.
 */
#include "tests/doubles/switches.h"

#include <chrono>

#include "core/text/gofmt.h"

namespace zv::doubles {

Json Switches::snapshot() const {
  std::lock_guard lock(mu_);
  return values_;
}

Status Switches::merge(const Json& patch) {
  if (!patch.is_object()) return makeError(Errc::kInvalid, "switches must be a JSON object");
  Json now;
  {
    std::lock_guard lock(mu_);
    values_.merge_patch(patch);
    // Copied under the same lock as the merge, so the callback sees the result of this very patch
    // and may itself call snapshot without a deadlock.
    now = values_;
  }
  if (onChange_) onChange_(now);
  return {};
}

HttpFault httpFaultFor(const Json& switches, std::string_view path) {
  HttpFault fault;
  auto it = switches.find("http");
  if (it == switches.end() || !it->is_object()) return fault;
  std::size_t best = 0;
  for (const auto& [prefix, v] : it->items()) {
    // For "/api/info", prefixes "/" and "/api" both match; the length 4 beats 1 in whichever order
    // they come.
    if (!path.starts_with(prefix) || prefix.size() < best || !v.is_object()) continue;
    best = prefix.size();
    fault = HttpFault{v.value("status", 0), v.value("delay_ms", 0)};
  }
  return fault;
}

Journal::Journal(std::string path, std::size_t keep) : keep_(keep) {
  if (!path.empty()) file_.open(path, std::ios::app);
}

void Journal::record(std::string_view role, Json fields) {
  Json line = Json::object();
  line["role"] = role;
  line["at"] = text::formatRFC3339(std::chrono::system_clock::now(), true);
  if (fields.is_object()) {
    for (auto& [k, v] : fields.items()) line[k] = std::move(v);
  }
  std::lock_guard lock(mu_);
  if (file_.is_open()) {
    file_ << json::MarshalLine(line);
    // Flushed per entry so that another process can read it at once.
    file_.flush();
  }
  tail_.push_back(std::move(line));
  while (tail_.size() > keep_) tail_.pop_front();
}

Json Journal::entries(std::string_view role) const {
  Json out = Json::array();
  std::lock_guard lock(mu_);
  for (const auto& e : tail_) {
    if (role.empty() || e.value("role", "") == role) out.push_back(e);
  }
  return out;
}

}  // namespace zv::doubles
