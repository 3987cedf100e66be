// Byte and call counts per dialer and per channel for the shared-folder transfers. Every
// count also goes to the usage hook the tracker was built with (the daily relay usage
// counter), which is called before the tracker's lock is taken so the two locks never nest.
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_fwd.h"

namespace zv::stats {

using UsageHook =
    std::function<void(std::string_view channel, std::uint64_t up, std::uint64_t down)>;

struct trafficRow {
  std::string Dialer, Channel;
  std::uint64_t Up = 0, Down = 0, Frames = 0;
  friend bool operator==(const trafficRow&, const trafficRow&) = default;
};

// {"dialer", "channel", "up", "down", "frames"}
json::Json toJson(const trafficRow& r);

class trafficTracker {
 public:
  // `usage` (may be empty) gets every count with its channel as given.
  explicit trafficTracker(UsageHook usage = {}) : usage_(std::move(usage)) {}

  // An empty dialer counts as "(unknown)", an empty channel as "direct"; the usage hook
  // gets the channel as given.
  void add(std::string_view dialer, std::string_view channel, std::uint64_t up, std::uint64_t down);
  // Rows by dialer, then channel in the order relay-wss, relay-tcp, relay-udp, relay, nat-wss,
  // nat, lan, direct, then any other.
  std::vector<trafficRow> snapshot() const;

 private:
  struct Stat {
    std::uint64_t up = 0, down = 0, frames = 0;
  };
  const UsageHook usage_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Stat>> stats_;  // guarded by mu_
};

}  // namespace zv::stats
