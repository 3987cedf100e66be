/*
 * Sums bytes and calls in a nested map, dialer first and channel second, and hands out sorted
 * rows. add passes the count to the hook and then updates the map under the lock; snapshot copies
 * under the lock and sorts afterwards.
 */
#include "client/stats/traffic_tracker.h"

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>

namespace zv::stats {
namespace {

// The position in the list is the sort key; an unknown channel gets 8, behind "direct" at 7.
std::size_t channelRank(std::string_view c) {
  static constexpr std::array<std::string_view, 8> kOrder = {
      "relay-wss", "relay-tcp", "relay-udp", "relay", "nat-wss", "nat", "lan", "direct"};
  auto it = std::find(kOrder.begin(), kOrder.end(), c);
  return static_cast<std::size_t>(it - kOrder.begin());
}

}  // namespace

json::Json toJson(const trafficRow& r) {
  return json::Json{{"dialer", r.Dialer},
                    {"channel", r.Channel},
                    {"up", r.Up},
                    {"down", r.Down},
                    {"frames", r.Frames}};
}

void trafficTracker::add(std::string_view dialer, std::string_view channel, std::uint64_t up,
                         std::uint64_t down) {
  if (usage_) usage_(channel, up, down);
  std::lock_guard lock(mu_);
  auto& s = stats_[dialer.empty() ? std::string("(unknown)") : std::string(dialer)]
                  [channel.empty() ? std::string("direct") : std::string(channel)];
  s.up += up;
  s.down += down;
  // Counts calls, so an add of zero bytes still raises it.
  ++s.frames;
}

std::vector<trafficRow> trafficTracker::snapshot() const {
  std::vector<trafficRow> rows;
  {
    std::lock_guard lock(mu_);
    for (const auto& [dialer, channels] : stats_) {
      for (const auto& [channel, s] : channels) {
        rows.push_back({dialer, channel, s.up, s.down, s.frames});
      }
    }
  }
  // Unknown channels tie on rank; the stable sort leaves them in the map's alphabetical order.
  std::stable_sort(rows.begin(), rows.end(), [](const trafficRow& a, const trafficRow& b) {
    if (a.Dialer != b.Dialer) return a.Dialer < b.Dialer;
    return channelRank(a.Channel) < channelRank(b.Channel);
  });
  return rows;
}

}  // namespace zv::stats
