// `zvSeenLines`: the lines received in the last 30 minutes, by conversation and line id, so a
// line delivered twice (a lost acknowledgement, a retry racing the first attempt) is filed
// once. At most 4096 entries: when full, entries older than 30 minutes go, then the oldest.
// Held in memory only; the conversation itself answers for older lines (see the receiver).
// Any thread may call it; firstTime is atomic per entry.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/clock.h"

namespace zv::chat {

class SeenLines {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::chrono::seconds kWindow{1800};

  // True when the line is new, and records it; false for a line recorded at most 30 minutes
  // ago (that record is not refreshed). An id that is blank is always new and not recorded.
  bool firstTime(std::string_view peer, std::string_view id, WallTime now);

  std::size_t size() const;

 private:
  using ByTime = std::multimap<WallTime, std::string>;
  void dropLocked(ByTime::iterator it);

  mutable std::mutex mu_;
  // Each entry is in both, so the oldest is found without a scan. Guarded by mu_.
  ByTime byTime_;
  std::unordered_map<std::string, ByTime::iterator> seen_;
};

}  // namespace zv::chat
