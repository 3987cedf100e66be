/*
 * Decides which channel carries traffic and formats the rates shown beside it. `chooseChannel`
 * tries the pins first, then narrows the active channels by mode, and leaves the final pick to
 * measured rates or to the fixed ranking. The functions keep no state and work only on their
 * arguments, so the caller supplies a consistent set of picks, names and rates. An empty name
 * means that no channel fits.
 */
#include "client/channels/channel_choice.h"

#include <fmt/format.h>

#include <algorithm>

namespace zv::channels {

bool isRelayKind(std::string_view name) {
  return name == "relay" || name == "relay-tcp" || name == "relay-udp" || name == "relay-wss";
}

int channelRank(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"lan", 0},       {"nat-wss", 1},   {"nat", 2},   {"relay-wss", 3},
      {"relay-udp", 4}, {"relay-tcp", 5}, {"relay", 6},
  };
  for (const auto& [n, r] : kRanks) {
    if (n == name) return r;
  }
  // Unknown names come after every known one, yet stay below the starting value 99 in
  // `bestActiveChannelNames`, so they can still be chosen.
  return 50;
}

std::string bestActiveChannelNames(const std::vector<std::string>& names) {
  int best = 99;
  std::string out;
  for (const auto& n : names) {
    // Strictly lower, so the earlier of two equal ranks stays.
    if (channelRank(n) < best) {
      best = channelRank(n);
      out = n;
    }
  }
  return out;
}

// Rank decides unless measurements speak clearly against it. With lan at 10 and nat at 30, lan is
// ranked first and nat replaces it only if 30 >= kMeasuredFactor * 10; the margin keeps small
// differences from moving traffic.
std::string channelForDirection(std::string_view direction, const std::vector<std::string>& names,
                                std::string_view preferred,
                                const std::optional<std::map<std::string, dirRate>>& rates) {
  (void)direction;  // the table was read for it
  if (!preferred.empty() && std::find(names.begin(), names.end(), preferred) != names.end()) {
    return std::string(preferred);
  }
  const std::string ranked = bestActiveChannelNames(names);
  // A single rate gives nothing to compare with.
  if (ranked.empty() || !rates || rates->size() < 2) return ranked;
  std::string fastest;
  double top = 0;
  for (const auto& n : names) {
    auto it = rates->find(n);
    if (it != rates->end() && it->second.mib > 0 && it->second.mib > top) {
      top = it->second.mib;
      fastest = n;
    }
  }
  if (fastest.empty() || fastest == ranked) return ranked;
  double base = 0;
  if (auto it = rates->find(ranked); it != rates->end()) base = it->second.mib;
  // A ranked channel without a rate yields to any measured one, since there is no base to apply
  // the factor to.
  if (base <= 0 || top >= kMeasuredFactor * base) return fastest;
  return ranked;
}

std::string chooseChannel(std::string_view direction, const Picks& picks,
                          const std::vector<std::string>& configured,
                          const std::vector<std::string>& active,
                          const std::optional<std::map<std::string, dirRate>>& rates) {
  auto isActive = [&](std::string_view n) {
    return !n.empty() && std::find(active.begin(), active.end(), n) != active.end();
  };
  // Inactive pins are passed over rather than failing. An active pin returns before the mode is
  // looked at, so a pinned relay-tcp is used even in direct mode.
  if (direction == "up" && isActive(picks.up)) return picks.up;
  if (direction == "down" && isActive(picks.down)) return picks.down;
  if (isActive(picks.all)) return picks.all;

  std::vector<std::string> list;
  // Rebuilt in configured order, so ties in rank or rate follow the configuration and not the
  // order of `active`.
  for (const auto& n : configured) {
    if (isActive(n)) list.push_back(n);
  }
  if (list.empty()) return "";
  std::vector<std::string> filtered;
  if (picks.mode == "relay" || picks.mode == "direct") {
    const bool relay = picks.mode == "relay";
    for (const auto& n : list) {
      if (isRelayKind(n) == relay) filtered.push_back(n);
    }
    // A set mode never crosses over to the other kind; automatic mode below prefers direct
    // channels but falls back to relays.
    if (filtered.empty()) return "";
  } else {
    for (const auto& n : list) {
      if (!isRelayKind(n)) filtered.push_back(n);
    }
    if (filtered.empty()) filtered = list;
  }
  if (!direction.empty()) {
    if (auto chosen = channelForDirection(direction, filtered, "", rates); !chosen.empty()) {
      return chosen;
    }
  }
  return bestActiveChannelNames(filtered);
}

std::map<std::string, dirRate> measuredRatesFrom(const std::vector<RateRecord>& history,
                                                 std::string_view listener,
                                                 std::string_view direction, WallTime now) {
  std::map<std::string, dirRate> out;
  for (const auto& r : history) {
    // A record exactly kRateFresh old still counts.
    if (r.peer != listener || r.path.empty() || now - r.when > kRateFresh) continue;
    const double mib = direction == "up" ? r.upMib : r.downMib;
    // A channel measured only upwards therefore has no entry in the down table.
    if (mib <= 0) continue;
    auto it = out.find(r.path);
    // The newest record wins whatever the order of the history; at equal times the later entry
    // replaces the earlier.
    if (it != out.end() && it->second.when > r.when) continue;
    out[r.path] = {mib, r.when};
  }
  return out;
}

// Below 1 the value is shown in K: 0.5 gives "512K", 1 gives "1.0M" and 150 gives "150M".
std::string channelRateShort(double mib) {
  if (mib < 1) return fmt::format("{:.0f}K", mib * 1024);
  if (mib >= 100) return fmt::format("{:.0f}M", mib);
  return fmt::format("{:.1f}M", mib);
}

std::string formatChannelRate(double up, double down) {
  if (up <= 0 && down <= 0) return "—";
  // Only a missing down rate is dropped; with 0 up and 1 down the text is "↑0K ↓1.0M".
  if (down <= 0) return "↑" + channelRateShort(up);
  return "↑" + channelRateShort(up) + " ↓" + channelRateShort(down);
}

}  // namespace zv::channels
