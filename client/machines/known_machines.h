// Two in-memory tables of the dialer, kept for the life of the process and never saved:
//
//   knownMachineStore  the last host name and addresses of every listener the signal listed,
//                      so a pinned listener briefly missing from a listing can still be
//                      dialled; records not listed for 90 days are dropped
//   removedStore       the listeners that told this device it was removed; it is not aimed
//                      at them again on its own
//
// Each guards its state with its own lock, held only inside one call; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"

namespace zv::machines {

struct knownMachine {
  std::string PeerID;  // base58, blanks removed
  std::string Hostname;
  std::vector<std::string> Addrs;  // multiaddress texts
  std::int64_t LastSeen = 0;       // unix seconds
  friend bool operator==(const knownMachine&, const knownMachine&) = default;
};

// A peer and the addresses to dial it at.
struct PeerAddrInfo {
  libp2p::PeerId id;
  std::vector<libp2p::Multiaddr> addrs;
};

class knownMachineStore {
 public:
  static constexpr std::size_t kListLimit = 50;
  static constexpr std::chrono::seconds kForgetAfter{7776000};  // 90 days

  explicit knownMachineStore(const Clock& clock = systemClock());

  // A listing saw the listener: a blank host name or an empty address list keeps the old
  // one. A blank id is ignored. Records past 90 days leave the table here too, once it has
  // grown to kSweepAt records.
  void note(std::string_view peerId, std::string_view hostname, std::vector<std::string> addrs);
  // Drops the records past 90 days and returns up to 50 of the others: newest first, equal
  // times in peer id order.
  std::vector<knownMachine> list();
  // The record's addresses that parse, with its host name; nullopt (and "") without a
  // record, without addresses, for an id that does not decode or when no address parses.
  std::pair<std::optional<PeerAddrInfo>, std::string> addrInfoOf(std::string_view peerId) const;
  std::size_t size() const;

  static constexpr std::size_t kSweepAt = 512;

 private:
  void sweepLocked(std::int64_t now);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, knownMachine> by_;  // guarded by mu_
};

class removedStore {
 public:
  // True for the first report about the peer; an empty id is never noted.
  bool note(const libp2p::PeerId& peer);
  bool note(std::string_view peerId);
  bool noteFor(std::string_view peerId) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> ids_;  // guarded by mu_
};

}  // namespace zv::machines
