/*
 * Decides which recent peers stay connected and when a channel to one is dialed or dropped; it
 * opens and closes no connection itself. zvWarmTargets picks the peers, and warmStep turns a
 * connection's present state into one step with the help of zvWarm's time tables, which share one
 * mutex. left_ and cold_ hold end times while tried_ and relayedSince_ hold start times, so their
 * comparisons with now differ. The caller passes now in, and no clock is read here.
 */
#include "client/channels/keep_warm.h"

#include "libp2p/crypto/peer_id.h"

namespace zv::channels {

namespace {

// A relayed timer that no pass has looked at for this long belongs to a pair that is no
// longer warmed (a pass comes every 45 s plus at most nine 12 s dials).
constexpr std::chrono::minutes kRelayedForgotten{5};

// Drops the entries with the oldest times until the table has room for one more.
void makeRoom(std::map<std::string, WallTime>& table, std::size_t max) {
  // Needs max above zero, since an empty table has no oldest entry to erase. In a table of end
  // times, "oldest" is the entry that ends first.
  while (table.size() >= max) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    table.erase(oldest);
  }
}

void put(std::map<std::string, WallTime>& table, const std::string& key, WallTime at) {
  // A key already present is overwritten without pushing another entry out. The caller must hold
  // the lock.
  if (!table.count(key)) makeRoom(table, zvWarm::kMaxKeys);
  table[key] = at;
}

}  // namespace

bool isWarmChannel(std::string_view name) {
  return name == "lan" || name == "nat-wss" || name == "nat";
}

std::string warmKey(std::string_view channel, std::string_view peer) {
  std::string k(channel);
  k += '|';
  k += peer;
  return k;
}

void zvWarm::keepWarm(const std::string& peer, WallTime now) {
  if (peer.empty()) return;
  std::lock_guard lock(mu_);
  put(left_, peer, now + kLeftFor);
  std::erase_if(left_, [now](const auto& kv) { return kv.second < now; });
}

std::set<std::string> zvWarm::stillWarm(WallTime now) const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [peer, until] : left_) {
    if (until > now) out.insert(peer);
  }
  return out;
}

bool zvWarm::mayDial(const std::string& key, WallTime now) {
  std::lock_guard lock(mu_);
  if (auto c = cold_.find(key); c != cold_.end()) {
    // A refusal records nothing, so asking again does not lengthen either wait.
    if (c->second > now) return false;
    cold_.erase(c);
  }
  // Exactly 4 minutes is enough. With a pass every 45 s, the one at 225 s is refused and the one
  // at 270 s may dial.
  if (auto t = tried_.find(key); t != tried_.end() && now - t->second < kRedialAfter) return false;
  put(tried_, key, now);
  // A connection that comes from this dial must get its own full relayed period, not the rest of
  // an earlier one.
  relayedSince_.erase(key);
  return true;
}

void zvWarm::goCold(const std::string& key, WallTime now) {
  std::lock_guard lock(mu_);
  put(cold_, key, now + kColdFor);
}

void zvWarm::sawDirect(const std::string& key) {
  std::lock_guard lock(mu_);
  relayedSince_.erase(key);
}

bool zvWarm::relayedTooLong(const std::string& key, WallTime now) {
  std::lock_guard lock(mu_);
  auto it = relayedSince_.find(key);
  if (it == relayedSince_.end()) {
    put(relayedSince_, key, now);
    return false;
  }
  // The timer goes when it fires, so a later relayed sighting starts a new 45 s instead of firing
  // at once.
  if (now - it->second >= kRelayedTooLong) {
    relayedSince_.erase(it);
    return true;
  }
  return false;
}

void zvWarm::sweep(WallTime now) {
  std::lock_guard lock(mu_);
  std::erase_if(left_, [now](const auto& kv) { return kv.second <= now; });
  std::erase_if(cold_, [now](const auto& kv) { return kv.second <= now; });
  // The limit is the same as in mayDial, so an entry removed here could no longer have held back a
  // dial.
  std::erase_if(tried_, [now](const auto& kv) { return now - kv.second >= kRedialAfter; });
  // A timer that no pass looked at for two periods belongs to a pair that is no longer warmed.
  std::erase_if(relayedSince_,
                [now](const auto& kv) { return now - kv.second >= kRelayedForgotten; });
}

std::size_t zvWarm::size() const {
  std::lock_guard lock(mu_);
  return left_.size() + tried_.size() + relayedSince_.size() + cold_.size();
}

WarmStep warmStep(zvWarm& warm, const std::string& key, bool connected, bool direct, WallTime now) {
  if (connected) {
    if (direct) {
      warm.sawDirect(key);
      return WarmStep::kNothing;
    }
    if (!warm.relayedTooLong(key, now)) return WarmStep::kNothing;
    // The key goes cold before the drop is reported; otherwise the next pass would find the
    // channel unconnected and could dial it again. Each call takes the non-recursive lock itself,
    // so this function must not run with it held.
    warm.goCold(key, now);
    return WarmStep::kDrop;
  }
  return warm.mayDial(key, now) ? WarmStep::kDial : WarmStep::kNothing;
}

std::vector<std::string> zvWarmTargets(const std::vector<std::string>& linePeers,
                                       const std::string& aimed,
                                       const std::set<std::string>& stillWarm, std::size_t max) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Seeding the set with the aimed peer makes both loops below skip it.
  if (!aimed.empty()) seen.insert(aimed);
  // The set iterates in the order of the id texts, not by when the peers were left; that order
  // decides who gets in when more than max are still warm.
  for (const auto& p : stillWarm) {
    if (out.size() >= max) return out;
    if (seen.insert(p).second) out.push_back(p);
  }
  for (auto it = linePeers.rbegin(); it != linePeers.rend() && out.size() < max; ++it) {
    if (it->empty() || seen.count(*it)) continue;
    if (!libp2p::PeerId::parse(*it)) continue;
    seen.insert(*it);
    out.push_back(*it);
  }
  return out;
}

}  // namespace zv::channels
