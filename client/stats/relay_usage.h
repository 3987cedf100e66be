// The daily relay usage counter: bytes per local calendar day over relayed channels ("relay",
// "relay-tcp", "relay-udp", "relay-wss") and over all others, for the last 60 days that had
// traffic, kept in "<role>-usage.json" as indented JSON. One lock guards the records and the
// dirty mark; saving encodes under the lock and writes without it. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/json/json_fwd.h"
#include "core/statedir/state_paths.h"

namespace zv::stats {

struct relayUsageDay {
  std::string Day;  // local date, 2026-12-14
  std::uint64_t Up = 0, Down = 0;
  std::uint64_t DirectUp = 0, DirectDown = 0;
};

inline constexpr std::size_t kUsageDaysKept = 60;
// The program saves the counter this often (when it changed) and once more at the end.
inline constexpr auto kUsageSaveEvery = std::chrono::seconds(30);

// "<role>-usage.json" in the state folder, else "halvik-<role>-usage.json" here.
std::string usagePathFor(const StatePaths& paths, std::string_view role);

class relayUsage {
 public:
  // Loads `path` when it reads; a file that does not decode is logged and ignored. Days are
  // the clock's local calendar days.
  explicit relayUsage(std::string path, const Clock& clock = systemClock());

  void add(std::string_view channel, std::uint64_t up, std::uint64_t down);
  // {"days", "today_up", "today_down", "today_direct", "month_up", "month_down",
  // "month_direct"}; the month is today and the 30 days before it.
  json::Json snapshot() const;
  // Writes the file when something changed since the last save. A failed write is logged
  // and leaves the counter dirty, so the next save tries again. True when nothing is left
  // unsaved.
  bool saveIfDirty();

  std::vector<relayUsageDay> days() const;
  bool dirty() const;

 private:
  std::string dateText(std::chrono::system_clock::time_point t, int dayOffset) const;

  const std::string path_;
  const Clock& clock_;
  mutable std::mutex mu_;
  int version_ = 1;                  // guarded by mu_
  std::vector<relayUsageDay> days_;  // guarded by mu_
  bool dirty_ = false;               // guarded by mu_
};

// The snapshot of an absent counter: {"days": []}.
json::Json emptyUsageSnapshot();

}  // namespace zv::stats
