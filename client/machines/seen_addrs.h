// zvSeenAddrs: per peer, the address at which the signal last saw it, for the link facts of
// the local API. One table for the process, in memory only. An entry older than 24 hours is
// never returned; once the table holds 512 entries, a note first sweeps out those older than
// 24 hours. Its own lock; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.h"

namespace zv::machines {

class zvSeenAddrs {
 public:
  static constexpr std::chrono::hours kKeep{24};
  static constexpr std::size_t kSweepAt = 512;

  explicit zvSeenAddrs(const Clock& clock = systemClock());

  // Ignored for an empty peer id or a blank address; the address is kept without blanks.
  void note(std::string_view peer, std::string_view addr);
  // The address and its age in whole seconds; ("", 0) for none or one older than 24 hours.
  std::pair<std::string, std::int64_t> get(std::string_view peer) const;
  std::size_t size() const;

 private:
  struct Seen {
    std::string addr;
    WallTime when;
  };
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Seen, std::less<>> by_;  // guarded by mu_
};

}  // namespace zv::machines
