// Keep-warm (`zvWarm`): besides the aimed peer, which the path maintainers keep, the engine
// holds direct connections to a few recent peers on the direct channels ("lan", "nat-wss",
// "nat"), so that those paths are already up when the user turns back to one of them.
//
// Every 45 s a pass picks at most three peers: those the user turned away from in the last
// five minutes, then the peers of the newest chat lines; never the aimed peer. For each it
// dials the warm channels that are not connected, at most once per channel and peer every
// 4 minutes. A connection found relayed on two passes in a row is closed and that channel and
// peer are left alone for 30 minutes.
//
// The tables are bounded: entries whose time has passed are swept at every pass, and none
// holds more than kMaxKeys entries (the oldest go first). Any thread may call any method;
// each takes the lock for its own step only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"

namespace zv::channels {

inline constexpr std::chrono::seconds kWarmEvery{45};
inline constexpr std::chrono::minutes kLeftFor{5};
inline constexpr std::chrono::minutes kRedialAfter{4};
inline constexpr std::chrono::seconds kRelayedTooLong{45};
inline constexpr std::chrono::minutes kColdFor{30};
inline constexpr std::chrono::seconds kWarmDialLimit{12};
inline constexpr std::size_t kMaxWarmPeers = 3;

// "lan", "nat-wss" and "nat".
bool isWarmChannel(std::string_view name);
// "<channel>|<peer>".
std::string warmKey(std::string_view channel, std::string_view peer);

class zvWarm {
 public:
  static constexpr std::size_t kMaxKeys = 256;

  // The user turned away from `peer`: it counts as recent for five minutes.
  void keepWarm(const std::string& peer, WallTime now);
  std::set<std::string> stillWarm(WallTime now) const;

  // Whether a dial may be made now (and records it when so): not while cold, not within
  // 4 minutes of the last attempt.
  bool mayDial(const std::string& key, WallTime now);
  void goCold(const std::string& key, WallTime now);
  // A direct connection was seen: the relayed timer goes.
  void sawDirect(const std::string& key);
  // Starts the relayed timer; true once it is 45 s or more old (the timer goes then).
  bool relayedTooLong(const std::string& key, WallTime now);

  // Removes what no longer counts; called at every pass.
  void sweep(WallTime now);
  // The number of entries of all tables (for tests of the bound).
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  // All guarded by mu_.
  std::map<std::string, WallTime> left_;          // peer -> recent until
  std::map<std::string, WallTime> tried_;         // key -> last dial attempt
  std::map<std::string, WallTime> relayedSince_;  // key -> first seen relayed only
  std::map<std::string, WallTime> cold_;          // key -> no dial before
};

// What one pass does for one channel and peer, given how the path's host stands toward it.
enum class WarmStep {
  kNothing,  // connected directly, relayed for less than 45 s, or no dial allowed now
  kDial,     // not connected and a dial is allowed (recorded as tried)
  kDrop,     // relayed for 45 s or more: close it (the key is now cold)
};
WarmStep warmStep(zvWarm& warm, const std::string& key, bool connected, bool direct, WallTime now);

// The peers to warm, in order: the still-warm ones, then the peers of `linePeers` (the chat
// lines' peers, oldest first) from the newest back; never `aimed`, at most `max`. Texts that
// are not peer ids are skipped.
std::vector<std::string> zvWarmTargets(const std::vector<std::string>& linePeers,
                                       const std::string& aimed,
                                       const std::set<std::string>& stillWarm, std::size_t max);

}  // namespace zv::channels
