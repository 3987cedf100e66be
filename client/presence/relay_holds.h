// The listener's table of circuit relay reservations, and the text form in which the signal
// announces relays ("<multiaddr ending in /p2p/<id>>[#<region>]").
//
// RelayHolds makes and renews reservations on the relays of a list (reserveAll), turns the
// live ones into circuit addresses in preference order, and reports round trips, leg speeds
// and display rows. Any thread may call any method. One mutex guards the table, and it is
// never held across a network round trip: reserveAll decides under the lock which relays need
// a reservation, asks them with the lock released, and files the answers under the lock again.
// Readers (the "/api/relays" route, relay-leg measurement, the release download) therefore
// never wait for a pass. Passes themselves run one at a time. Results are copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/presence/peer_addrs.h"
#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"
#include "core/wire/signal_records.h"

namespace zv::presence {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// One relay as the signal announced it.
struct RelayTagged {
  PeerAddrs info;
  std::string region;  // possibly empty

  friend bool operator==(const RelayTagged&, const RelayTagged&) = default;
};

// Parses announced relay texts. An entry that does not parse, or names only a peer id, is
// logged ("[listener] ignoring relay %q from the signal: %v") and skipped. Entries naming a
// relay already seen are merged into the first: addresses appended, the region taken from a
// later entry only while the first one's is empty. Order of first appearance is kept.
std::vector<RelayTagged> parseAnnouncedRelays(const std::vector<std::string>& texts,
                                              const LogHook& log);

// True when both lists name the same relays with the same regions and the same addresses in
// the same order; the order of the relays themselves does not matter.
bool sameRelays(const std::vector<RelayTagged>& a, const std::vector<RelayTagged>& b);

// The first DNS name or IP address among the addresses, else the peer id shortened to "…"
// and its last 10 characters (whole when shorter than 13 characters).
std::string addrHostLabel(const libp2p::PeerId& id, const std::vector<libp2p::Multiaddr>& addrs);
// The address texts joined by single blanks; "nowhere" for none.
std::string addrsForLog(const std::vector<libp2p::Multiaddr>& addrs);

// What the table needs from the network. Implemented over the listener host; faked in tests.
class RelayNet {
 public:
  virtual ~RelayNet() = default;
  // Connects to the relay (plain TCP first) before `deadline`.
  virtual Status connect(const PeerAddrs& relay, SteadyClock::time_point deadline) = 0;
  // Asks for a circuit relay v2 reservation; returns the expiry the relay gave.
  virtual Result<WallClock::time_point> reserve(const PeerAddrs& relay,
                                                SteadyClock::time_point deadline) = 0;
  // "QUIC/UDP", "TCP" or "unknown": the kind of the open connections to the relay.
  virtual std::string legTransport(const libp2p::PeerId& relay) = 0;
};

// One row of the "/api/relays" listing.
struct RelayRow {
  std::string name;  // addrHostLabel
  std::string peer;  // base58
  std::string region;
  std::string leg;  // legTransport
  std::int64_t rttMs = 0;
  std::int64_t expiresIn = 0;  // whole seconds, truncated toward zero; negative once expired
  std::int64_t active = 0;     // live relayed connections through the relay
};

// The row as the "/api/relays" route writes it.
json::Json toJson(const RelayRow& r);

class RelayHolds {
 public:
  static constexpr std::chrono::seconds kRenewWindow{120};
  static constexpr std::chrono::seconds kAttemptLimit{15};

  // `region` is this machine's region code; `log` receives the table's log lines.
  RelayHolds(std::string region, RelayNet& net, LogHook log, const Clock& clock = systemClock());

  struct PassResult {
    int held = 0;
    WallClock::time_point earliest{};  // zero when none is held
    std::optional<Error> firstError;
  };
  // Drops the holds of relays not in `relays`, keeps those with more than `window` left, and
  // asks the others for a reservation (15 s per relay for connecting and reserving together).
  PassResult reserveAll(const std::vector<RelayTagged>& relays,
                        std::chrono::seconds window = kRenewWindow);

  // Circuit addresses of the unexpired holds: nearer region first, then shorter round trip,
  // equals in a random order; each address as "<addr>/p2p/<relay>/p2p-circuit".
  std::vector<std::string> circuitAddrs() const;
  std::map<std::string, std::int64_t> rttByRelay() const;
  std::map<std::string, wire::LegSpeed> legByRelay() const;
  std::vector<PeerAddrs> heldRelayInfos() const;
  std::set<std::string> heldIDs() const;
  void setLeg(const libp2p::PeerId& relay, double up, double down);
  void forget();
  // One row per hold, expired ones included, sorted by name. `active` may be null.
  std::vector<RelayRow> uiRows(const std::map<std::string, std::int64_t>* active) const;

 private:
  struct Hold {
    PeerAddrs info;
    WallClock::time_point expiry{};
    std::string region;
    std::chrono::nanoseconds rtt{0};
    double legUp = 0, legDown = 0;
    WallClock::time_point legAt{};  // zero: never measured
  };

  const std::string region_;
  RelayNet& net_;
  const LogHook log_;
  const Clock& clock_;

  std::mutex passMu_;  // one pass at a time; never taken by readers

  mutable std::mutex mu_;
  std::map<libp2p::PeerId, Hold> held_;  // guarded by mu_
};

}  // namespace zv::presence
