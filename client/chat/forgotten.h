// `zvForgotten`: peers the user revoked in the last 5 minutes, so the own-account circle does
// not let a machine that was just forgotten back in at once. Memory only. Any thread may call
// it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/clock.h"

namespace zv::chat {

class Forgotten {
 public:
  static constexpr std::chrono::minutes kMemory{5};

  // Remembers the peer (trimmed; a blank id does nothing) and drops entries past 5 minutes.
  void note(std::string_view peer, WallTime now);
  // Whether the peer was noted at most 5 minutes ago.
  bool recently(std::string_view peer, WallTime now) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, WallTime, std::less<>> at_;  // guarded by mu_
};

}  // namespace zv::chat
