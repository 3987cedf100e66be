// What the dialer knows about relays, and the rules that choose among them.
//
// - The relays the signal announced (each with a region label) and a relay the user pinned.
// - The dialer's own round trip to each relay (a TCP connect every 600 s) in a probe book.
// - Each listener's round trips and leg speeds to its relays, as the signal lists them.
// - A relay's score toward a listener: the dialer's round trip plus the listener's, known
//   only when both are (the listener's above zero). Circuit addresses are dialled in the
//   order of their groups by score (slow ones, more than 1.3 times the best, last), region
//   nearness and the relay last used for that contact.
//
// Relay and listener ids are base58 texts compared exactly. Every table is bounded: at most
// kMaxKnown announced relays, kMaxProbed probed ones (relays no longer announced are swept
// by sweepProbes), kMaxListeners listeners with at most kMaxRelaysPerListener relays each
// (the one noted longest ago goes first). Each table has its own lock; any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/dialer/relay_memory.h"
#include "client/presence/relay_holds.h"
#include "core/json/json_fwd.h"
#include "core/wire/signal_records.h"
#include "libp2p/multiaddr/multiaddr.h"

namespace zv::dialer {

using libp2p::Multiaddr;
using presence::RelayTagged;

inline constexpr double kNearerFactor = 1.3;
inline constexpr std::chrono::seconds kReseatGap{300};

// The relay of a circuit address: the last /p2p/ value before /p2p-circuit; "" otherwise.
std::string relayIDOf(const Multiaddr& addr);
// The addresses through `relay`, in order; all of them when `relay` is empty.
std::vector<Multiaddr> filterCircuits(const std::vector<Multiaddr>& addrs, std::string_view relay);
// "host:port" of the first plain TCP address (then the first WebSocket one); "" for none.
// An IPv6 host is put in brackets.
std::string tcpHostPortOf(const std::vector<Multiaddr>& addrs);
// The text of a circuit address before "/p2p-circuit" (the leg to the relay); "" otherwise.
std::string relayLegText(const Multiaddr& addr);
// The region when known, else the id when shorter than 7 characters, else "…" and its last 6.
std::string relayLabelText(std::string_view id, std::string_view region);

// The announced relays and the pin.
class dialerRelays {
 public:
  static constexpr std::size_t kMaxKnown = 64;
  void setKnown(std::vector<RelayTagged> relays);  // the first kMaxKnown are kept
  std::vector<RelayTagged> knownRelays() const;
  void pin(std::string relay);  // "" removes the pin
  std::string pinnedRelay() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<RelayTagged> known_;  // guarded by mu_
  std::string pinned_;              // guarded by mu_
};

// The dialer's round trip to each relay, in whole milliseconds.
class relayProbeBook {
 public:
  static constexpr std::size_t kMaxProbed = 128;
  std::optional<std::int64_t> get(const std::string& relay) const;
  void set(const std::string& relay, std::int64_t ms);
  // Drops the relays not in `keep`.
  void sweep(const std::set<std::string>& keep);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> rtt_;  // guarded by mu_
};

// Each listener's own round trips and leg speeds to its relays, as the signal lists them.
class listenerRelayTables {
 public:
  static constexpr std::size_t kMaxListeners = 256;
  static constexpr std::size_t kMaxRelaysPerListener = 64;
  // Stores each table that is not empty; nothing for a blank listener id.
  void note(const std::string& listener, const std::map<std::string, std::int64_t>& rtt,
            const std::map<std::string, wire::LegSpeed>& leg);
  std::optional<std::map<std::string, std::int64_t>> rtt(const std::string& listener) const;
  std::optional<std::map<std::string, wire::LegSpeed>> leg(const std::string& listener) const;
  std::size_t listeners() const;

 private:
  struct Entry {
    std::optional<std::map<std::string, std::int64_t>> rtt;
    std::optional<std::map<std::string, wire::LegSpeed>> leg;
    std::list<std::string>::iterator order;
  };
  void touchLocked(const std::string& listener, Entry& e);
  mutable std::mutex mu_;
  std::map<std::string, Entry> tables_;  // guarded by mu_
  std::list<std::string> order_;         // guarded by mu_; least recently noted first
};

// The knowledge together, with the rules that read it.
class RelayKnowledge {
 public:
  // `region`: the region this machine was started with ("" for none); `memory` (may be
  // null) remembers the relay last used per contact and the derived own region.
  RelayKnowledge(std::string region, zvRelayBook* memory);

  dialerRelays& relays() { return relays_; }
  relayProbeBook& probes() { return probes_; }
  listenerRelayTables& listeners() { return listeners_; }
  const dialerRelays& relays() const { return relays_; }
  const relayProbeBook& probes() const { return probes_; }
  const listenerRelayTables& listeners() const { return listeners_; }
  zvRelayBook* memory() const { return memory_; }

  std::string relayRegion(const std::string& relay) const;
  std::string nearestProbedRegion() const;
  std::string myRegion() const;
  std::string relayLabel(const std::string& relay) const;

  // The dialer's round trip plus the listener's; nullopt unless both are known and the
  // listener's is above zero.
  std::optional<std::int64_t> relayScore(const std::string& listener,
                                         const std::string& relay) const;
  // The relay with the lowest known score among the circuits of `addrs` (the listener's
  // advertised addresses); the first on a tie.
  std::optional<std::string> bestScoredRelay(const std::string& listener,
                                             const std::vector<Multiaddr>& addrs) const;
  // The dial order of a relay path's addresses toward `listener`.
  std::vector<Multiaddr> orderCircuitsByScore(const std::string& listener,
                                              const std::vector<Multiaddr>& addrs) const;

 private:
  const std::string region_;
  zvRelayBook* const memory_;
  dialerRelays relays_;
  relayProbeBook probes_;
  listenerRelayTables listeners_;
};

// One row of the relay listing.
struct relayChoice {
  std::string Peer, Region;
  std::vector<std::string> Addrs;
  bool Usable = false, InUse = false;
  std::vector<std::string> InUseBy;
  std::int64_t ScoreMs = 0;
  std::string Scope;
  bool Mine = false;
};
json::Json toJson(const relayChoice& c);

// The rows of the relay listing: the known relays, then the relays the listener advertises
// that were not announced; usable ones first, then by region and id. `listenerAddrs` is
// null when there is no listener; `score` may be empty (every score 0).
std::vector<relayChoice> relayChoices(const std::vector<RelayTagged>& known,
                                      const std::vector<Multiaddr>* listenerAddrs,
                                      const std::map<std::string, std::vector<std::string>>& inUse,
                                      const std::function<std::int64_t(const std::string&)>& score,
                                      const std::string& ownRegion);

}  // namespace zv::dialer
