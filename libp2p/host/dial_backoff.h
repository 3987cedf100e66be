// The dial back-off of a host: addresses whose dial failed are left out of later dials to
// their peer for a while. The first failure holds an address back for 5 s; each failure in a
// row after it for 5 s plus 1 s times the square of the failures before it, at most 5
// minutes. A connection to the peer, or clear(), forgets the peer's addresses.
//
// Bounded: at most kMaxPeers peers and kMaxAddrsPerPeer addresses each; when a new entry
// finds the table full, expired entries go first, then the one that ends soonest.
// Thread-safe; the clock is injectable for tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"

namespace libp2p {

class DialBackoff {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Now = std::function<SteadyClock::time_point()>;

  static constexpr SteadyClock::duration kBase = std::chrono::seconds(5);
  static constexpr SteadyClock::duration kCoef = std::chrono::seconds(1);
  static constexpr SteadyClock::duration kMax = std::chrono::minutes(5);
  static constexpr std::size_t kMaxPeers = 1024;
  static constexpr std::size_t kMaxAddrsPerPeer = 64;

  explicit DialBackoff(Now now = &SteadyClock::now) : now_(std::move(now)) {}

  bool backedOff(const PeerId& peer, const Multiaddr& addr) const;
  // A dial of `addr` failed (a dial cancelled because another won does not count).
  void failed(const PeerId& peer, const Multiaddr& addr);
  void clear(const PeerId& peer);
  std::size_t peers() const;

 private:
  struct Entry {
    int tries = 0;
    SteadyClock::time_point until;
  };
  void makeRoomLocked(const PeerId& peer, SteadyClock::time_point now);

  const Now now_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, std::map<Multiaddr, Entry>> peers_;  // guarded by mu_
};

}  // namespace libp2p
