// What the host knows about other peers: addresses, each with its own expiry, and what
// identify told us (protocols, agent and protocol versions, public key).
//
// Bounded by the peers of the present and the recent past, not by every peer ever seen: the
// host marks a peer connected from its first connection to the end of its last, and a peer
// that is not connected is forgotten, what it told us included, once kDisconnectedGrace has
// passed since its last connection ended or its info was last written and none of its
// addresses is left unexpired. A write sweeps the forgotten entries out when the table has
// doubled since the last sweep or kSweepEvery has passed: it holds at most about twice the
// peers it remembers, and shrinks again once they are forgotten.
// Thread-safe; the clock is injectable for tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"

namespace libp2p {

using SteadyClock = std::chrono::steady_clock;

// Address lifetimes, as libp2p hosts use them.
inline constexpr SteadyClock::duration kPermanentAddrTTL = std::chrono::hours(24 * 365 * 100);
inline constexpr SteadyClock::duration kConnectedAddrTTL =
    kPermanentAddrTTL - std::chrono::seconds(1);
inline constexpr SteadyClock::duration kRecentlyConnectedAddrTTL = std::chrono::minutes(10);
inline constexpr SteadyClock::duration kTempAddrTTL = std::chrono::minutes(2);

struct PeerInfo {
  std::vector<std::string> protocols;
  std::string agentVersion;
  std::string protocolVersion;
  std::optional<PublicKey> publicKey;
};

class PeerStore {
 public:
  using Now = std::function<SteadyClock::time_point()>;

  // Bounds against a peer that floods us with addresses or protocols.
  static constexpr std::size_t kMaxAddrsPerPeer = 64;
  static constexpr std::size_t kMaxProtocolsPerPeer = 256;
  // How long what a peer told us outlives its last connection (or its writing, for a peer
  // that is not connected) when no address keeps it.
  static constexpr SteadyClock::duration kDisconnectedGrace = std::chrono::minutes(1);

  explicit PeerStore(Now now = &SteadyClock::now);

  // Adds addresses, keeping for each the later of its old and new expiry.
  void addAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, SteadyClock::duration ttl);
  // Sets the expiry of these addresses to now+ttl; ttl <= 0 removes them.
  void setAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, SteadyClock::duration ttl);
  // Makes `addrs` the peer's addresses of lifetime `ttl`: they are added with it, and its
  // other addresses of that lifetime move to lifetime `demoteTo` (they may still work for a
  // while, but the peer no longer announces them).
  void replaceAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, SteadyClock::duration ttl,
                    SteadyClock::duration demoteTo);
  // Moves every address of the peer whose lifetime is `from` to lifetime `to`.
  void updateAddrs(const PeerId& p, SteadyClock::duration from, SteadyClock::duration to);
  // Unexpired addresses, newest expiry first.
  std::vector<Multiaddr> addrs(const PeerId& p) const;
  void clearAddrs(const PeerId& p);

  void setInfo(const PeerId& p, PeerInfo info);
  // Changes the peer's info in place (starting from an empty one), atomically with respect to
  // other writers. `change` runs under the store's lock and must not call the store.
  void updateInfo(const PeerId& p, const std::function<void(PeerInfo&)>& change);
  std::optional<PeerInfo> info(const PeerId& p) const;
  std::vector<std::string> protocols(const PeerId& p) const;
  bool supports(const PeerId& p, std::string_view protocol) const;

  std::vector<PeerId> peers() const;  // peers with an address or info
  void removePeer(const PeerId& p);

  // From the peer's first connection to the end of its last (the host calls it).
  void setConnected(const PeerId& p, bool connected);
  // Entries held, forgotten ones that wait for the next sweep included.
  std::size_t size() const;

 private:
  struct Addr {
    SteadyClock::time_point expires;
    SteadyClock::duration ttl;
  };
  struct Entry {
    std::map<Multiaddr, Addr> addrs;
    std::optional<PeerInfo> info;
    bool connected = false;
    SteadyClock::time_point keepUntil{};  // the grace after the last connection
  };
  static bool forgotten(const Entry& e, SteadyClock::time_point now);
  // The peer's entry for a write: a new one, or a fresh one in place of a forgotten one.
  // Sweeps first when it is time to.
  Entry& entryLocked(const PeerId& p, SteadyClock::time_point now);
  void prune(Entry& e, SteadyClock::time_point now) const;
  static void addLocked(Entry& e, const PeerId& p, const std::vector<Multiaddr>& addrs,
                        SteadyClock::duration ttl, SteadyClock::time_point now);
  static void normalize(PeerInfo& info);

  const Now now_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, Entry> peers_;  // guarded by mu_
  std::size_t sweepAt_ = kMinSweep;          // guarded by mu_
  SteadyClock::time_point nextSweep_{};      // guarded by mu_
  static constexpr std::size_t kMinSweep = 64;
  static constexpr SteadyClock::duration kSweepEvery = std::chrono::seconds(15);
};

}  // namespace libp2p
