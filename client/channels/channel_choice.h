// Which channel carries a stream in a direction: the rules of the channel engine as pure
// functions, so they are tested without hosts.
//
// Pins come first (the direction's own pin, then the pin for every direction), each only
// while that channel is active. Otherwise the active channels in configured order are
// filtered by the mode ("relay": relay kinds only; "direct": the others only; automatic:
// the direct ones, or all when none is direct), and the best by rank is taken (lan, nat-wss,
// nat, relay-wss, relay-udp, relay-tcp), unless a measured one is at least 1.5 times as fast
// in that direction as the best-ranked one (or that one has no rate).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"

namespace zv::channels {

inline constexpr double kMeasuredFactor = 1.5;
inline constexpr std::chrono::minutes kRateFresh{30};

// The channel pins and the mode.
struct Picks {
  std::string all, up, down;
  std::string mode;  // "relay", "direct" or "" (automatic); anything else counts as ""
};

// The measured rate of one channel in one direction.
struct dirRate {
  double mib = 0;
  WallTime when{};
};

// relay, relay-tcp, relay-udp and relay-wss.
bool isRelayKind(std::string_view name);
// lan 0, nat-wss 1, nat 2, relay-wss 3, relay-udp 4, relay-tcp 5, relay 6, others 50.
int channelRank(std::string_view name);
// The best by rank; the earlier one on equal ranks; "" for an empty list.
std::string bestActiveChannelNames(const std::vector<std::string>& names);
// The name for a direction among `names` (see the header); `preferred` wins when listed.
// `rates` is the measured table (nullopt: none).
std::string channelForDirection(std::string_view direction, const std::vector<std::string>& names,
                                std::string_view preferred,
                                const std::optional<std::map<std::string, dirRate>>& rates);
// The whole choice: `configured` in order, `active` the names active now.
std::string chooseChannel(std::string_view direction, const Picks& picks,
                          const std::vector<std::string>& configured,
                          const std::vector<std::string>& active,
                          const std::optional<std::map<std::string, dirRate>>& rates);

// One past speed-test result as the choice reads it.
struct RateRecord {
  std::string peer, path;
  WallTime when{};
  double upMib = 0, downMib = 0;
};
// The measured table toward `listener` for a direction from the results (in their order):
// records of that peer with a path, at most 30 minutes old, with a positive rate ("up" reads
// the up rate, every other direction the down rate); one per path, a later record replacing
// the kept one unless the kept one is newer.
std::map<std::string, dirRate> measuredRatesFrom(const std::vector<RateRecord>& history,
                                                 std::string_view listener,
                                                 std::string_view direction, WallTime now);

// "512K", "2.3M", "150M" (MiB/s).
std::string channelRateShort(double mib);
// "—", "↑512K", "↑150M ↓2.3M".
std::string formatChannelRate(double up, double down);

}  // namespace zv::channels
