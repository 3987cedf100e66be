/*
 * Keeps a mutex-guarded table of peers whose addresses and identify data lapse with time. Writes
 * that may create a peer go through entryLocked, which first clears out lapsed entries and then
 * hands back a usable one; updateAddrs, clearAddrs, removePeer and a disconnect only touch an
 * entry that already exists. The const reads erase nothing: they filter by the current time, so a
 * lapsed entry can stay in the table without being reported. Helpers ending in Locked, and prune,
 * expect the caller to hold mu_.
 */
#include "libp2p/host/peer_store.h"

#include <algorithm>
#include <set>

namespace libp2p {

PeerStore::PeerStore(Now now) : now_(std::move(now)) {}

bool PeerStore::forgotten(const Entry& e, SteadyClock::time_point now) {
  if (e.connected || e.keepUntil > now) return false;
  // An entry with no addresses passes too, so a default-constructed Entry counts as forgotten
  // until a write fills it in.
  return std::none_of(e.addrs.begin(), e.addrs.end(),
                      [now](const auto& kv) { return kv.second.expires > now; });
}

PeerStore::Entry& PeerStore::entryLocked(const PeerId& p, SteadyClock::time_point now) {
  // The sweep has to come before the lookup, since it would erase a newly created, still empty
  // entry and leave the reference dangling.
  if (peers_.size() >= sweepAt_ || now >= nextSweep_) {
    std::erase_if(peers_, [now](const auto& kv) { return forgotten(kv.second, now); });
    // With 100 survivors the next size-driven sweep comes at 200 entries; with 20 the floor of 64
    // applies.
    sweepAt_ = std::max(kMinSweep, 2 * peers_.size());
    nextSweep_ = now + kSweepEvery;
  }
  auto& e = peers_[p];
  // A lapsed entry that no sweep has reached yet is reset here, so a new write doesn't bring its
  // old info back to life.
  if (forgotten(e, now)) e = Entry{};
  return e;
}

void PeerStore::prune(Entry& e, SteadyClock::time_point now) const {
  // An expiry equal to now counts as expired, matching the strict comparison in forgotten and
  // addrs.
  std::erase_if(e.addrs, [now](const auto& kv) { return kv.second.expires <= now; });
}

void PeerStore::addLocked(Entry& e, const PeerId& p, const std::vector<Multiaddr>& addrs,
                          SteadyClock::duration ttl, SteadyClock::time_point now) {
  for (auto& a : addrs) {
    if (a.empty()) continue;
    // The peer's own id suffix is dropped so that an address given with and without it shares one
    // map key.
    auto bare = a.peerId() == p ? a.withoutPeerId() : a;
    auto exp = now + ttl;
    auto it = e.addrs.find(bare);
    if (it != e.addrs.end()) {
      // Expiry and ttl change together or not at all: an address with 10 minutes left that is
      // added again for 2 minutes keeps both old values.
      if (exp > it->second.expires) it->second = {exp, ttl};
      continue;
    }
    // This check follows the lookup, so a full entry still extends addresses it knows and only
    // turns away new ones.
    if (e.addrs.size() >= kMaxAddrsPerPeer) continue;
    e.addrs.emplace(bare, Addr{exp, ttl});
  }
}

void PeerStore::addAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs,
                         SteadyClock::duration ttl) {
  if (ttl <= SteadyClock::duration::zero()) return;
  auto now = now_();
  std::lock_guard lk(mu_);
  auto& e = entryLocked(p, now);
  // Pruning first frees slots held by expired addresses before the per-peer limit is applied.
  prune(e, now);
  addLocked(e, p, addrs, ttl, now);
}

void PeerStore::replaceAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs,
                             SteadyClock::duration ttl, SteadyClock::duration demoteTo) {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto& e = entryLocked(p, now);
  // Normalized the same way as in addLocked, otherwise an announced address carrying the peer id
  // would not match its stored key and would be demoted.
  std::set<Multiaddr> announced;
  for (auto& a : addrs) announced.insert(a.peerId() == p ? a.withoutPeerId() : a);
  for (auto& [a, v] : e.addrs) {
    if (v.ttl == ttl && !announced.count(a)) v = {now + demoteTo, demoteTo};
  }
  // Runs after the demotion so that a demoteTo of zero, which sets the expiry to now, removes
  // those addresses at once.
  prune(e, now);
  if (ttl > SteadyClock::duration::zero()) addLocked(e, p, addrs, ttl, now);
}

void PeerStore::setAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs,
                         SteadyClock::duration ttl) {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto& e = entryLocked(p, now);
  prune(e, now);
  for (auto& a : addrs) {
    auto bare = a.peerId() == p ? a.withoutPeerId() : a;
    if (ttl <= SteadyClock::duration::zero()) {
      e.addrs.erase(bare);
    } else if (e.addrs.size() < kMaxAddrsPerPeer || e.addrs.count(bare)) {
      // Overwrites unconditionally, so unlike addLocked this can also shorten a lifetime.
      e.addrs[bare] = {now + ttl, ttl};
    }
  }
}

void PeerStore::updateAddrs(const PeerId& p, SteadyClock::duration from, SteadyClock::duration to) {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  for (auto& [a, v] : it->second.addrs) {
    // Matches on the lifetime last assigned, not on the time remaining, which is why Addr stores
    // ttl beside expires.
    if (v.ttl == from) v = {now + to, to};
  }
  prune(it->second, now);
}

std::vector<Multiaddr> PeerStore::addrs(const PeerId& p) const {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return {};
  std::vector<std::pair<SteadyClock::time_point, Multiaddr>> live;
  for (auto& [a, v] : it->second.addrs) {
    if (v.expires > now) live.emplace_back(v.expires, a);
  }
  // Addresses with equal expiry stay in the map's key order, which keeps the result deterministic.
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Multiaddr> out;
  for (auto& [t, a] : live) out.push_back(a);
  return out;
}

void PeerStore::clearAddrs(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  // Info and connection state stay; without addresses, a disconnected peer now lasts only until
  // keepUntil.
  if (it != peers_.end()) it->second.addrs.clear();
}

void PeerStore::normalize(PeerInfo& info) {
  // Cuts before sorting, so the first 256 protocols in the given order survive, with duplicates
  // counted among them.
  if (info.protocols.size() > kMaxProtocolsPerPeer) info.protocols.resize(kMaxProtocolsPerPeer);
  std::sort(info.protocols.begin(), info.protocols.end());
  info.protocols.erase(std::unique(info.protocols.begin(), info.protocols.end()),
                       info.protocols.end());
}

void PeerStore::setInfo(const PeerId& p, PeerInfo info) {
  normalize(info);
  auto now = now_();
  std::lock_guard lk(mu_);
  auto& e = entryLocked(p, now);
  e.info = std::move(info);
  // The max means a write never shortens a grace period already running.
  e.keepUntil = std::max(e.keepUntil, now + kDisconnectedGrace);
}

void PeerStore::updateInfo(const PeerId& p, const std::function<void(PeerInfo&)>& change) {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto& e = entryLocked(p, now);
  e.keepUntil = std::max(e.keepUntil, now + kDisconnectedGrace);
  auto& info = e.info;
  if (!info) info.emplace();
  change(*info);
  // The callback may leave protocols in any order, and the binary search in supports needs them
  // sorted.
  normalize(*info);
}

std::optional<PeerInfo> PeerStore::info(const PeerId& p) const {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end() || forgotten(it->second, now)) return std::nullopt;
  return it->second.info;
}

std::vector<std::string> PeerStore::protocols(const PeerId& p) const {
  auto i = info(p);
  return i ? i->protocols : std::vector<std::string>{};
}

bool PeerStore::supports(const PeerId& p, std::string_view protocol) const {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  // Looks the protocol up in place under the lock, avoiding the copy of the whole PeerInfo that
  // info makes.
  if (it == peers_.end() || !it->second.info || forgotten(it->second, now)) return false;
  auto& ps = it->second.info->protocols;
  return std::binary_search(ps.begin(), ps.end(), protocol);
}

std::vector<PeerId> PeerStore::peers() const {
  auto now = now_();
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  for (auto& [p, e] : peers_) {
    if (forgotten(e, now)) continue;
    // A connected peer is never forgotten, yet it is left out here while it has neither info nor
    // an unexpired address.
    bool live = e.info.has_value() || std::any_of(e.addrs.begin(), e.addrs.end(), [now](auto& kv) {
                  return kv.second.expires > now;
                });
    if (live) out.push_back(p);
  }
  return out;
}

void PeerStore::removePeer(const PeerId& p) {
  std::lock_guard lk(mu_);
  // The connected flag goes too, so a later setConnected(p, false) finds nothing and does nothing.
  peers_.erase(p);
}

void PeerStore::setConnected(const PeerId& p, bool connected) {
  auto now = now_();
  std::lock_guard lk(mu_);
  if (connected) {
    entryLocked(p, now).connected = true;
    return;
  }
  auto it = peers_.find(p);
  // A repeated disconnect returns here and doesn't restart the grace period.
  if (it == peers_.end() || !it->second.connected) return;
  it->second.connected = false;
  it->second.keepUntil = now + kDisconnectedGrace;
}

std::size_t PeerStore::size() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

}  // namespace libp2p
