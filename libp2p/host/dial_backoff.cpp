/*
 * Remembers failed dials per peer and address, under one mutex, so that an address can be held
 * back for a growing time. failed() starts or lengthens the wait, backedOff() compares its end
 * with the clock, and clear() forgets the peer. An ended wait keeps its try count, so the growth
 * continues at the next failure unless clear() or eviction dropped the entry.
 */
#include "libp2p/host/dial_backoff.h"

#include <algorithm>

namespace libp2p {

bool DialBackoff::backedOff(const PeerId& peer, const Multiaddr& addr) const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto p = peers_.find(peer);
  if (p == peers_.end()) return false;
  auto a = p->second.find(addr);
  return a != p->second.end() && now < a->second.until;
}

void DialBackoff::failed(const PeerId& peer, const Multiaddr& addr) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // Must come before peers_[peer] inserts, or the map could outgrow kMaxPeers.
  makeRoomLocked(peer, now);
  auto& addrs = peers_[peer];
  auto it = addrs.find(addr);
  if (it == addrs.end()) {
    if (addrs.size() >= kMaxAddrsPerPeer) {
      auto soonest = std::min_element(addrs.begin(), addrs.end(), [](const auto& x, const auto& y) {
        return x.second.until < y.second.until;
      });
      addrs.erase(soonest);
    }
    addrs[addr] = Entry{1, now + kBase};
    return;
  }
  // The second failure waits kBase + kCoef, the third kBase + 4 * kCoef, up to kMax.
  auto wait = kBase + kCoef * (it->second.tries * it->second.tries);
  it->second.until = now + std::min(wait, kMax);
  ++it->second.tries;
}

void DialBackoff::clear(const PeerId& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

std::size_t DialBackoff::peers() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

void DialBackoff::makeRoomLocked(const PeerId& peer, SteadyClock::time_point now) {
  if (peers_.size() < kMaxPeers || peers_.count(peer)) return;
  // Entries past their end hold nothing back; a peer whose entries all ended goes.
  for (auto it = peers_.begin(); it != peers_.end();) {
    bool live = std::any_of(it->second.begin(), it->second.end(),
                            [&](const auto& e) { return now < e.second.until; });
    it = live ? std::next(it) : peers_.erase(it);
  }
  if (peers_.size() < kMaxPeers) return;
  auto latest = [](const std::map<Multiaddr, Entry>& m) {
    SteadyClock::time_point t{};
    for (const auto& [a, e] : m) t = std::max(t, e.until);
    return t;
  };
  // Each peer left has a live wait; the one whose last wait ends soonest loses least.
  auto soonest = std::min_element(peers_.begin(), peers_.end(), [&](const auto& x, const auto& y) {
    return latest(x.second) < latest(y.second);
  });
  peers_.erase(soonest);
}

}  // namespace libp2p
