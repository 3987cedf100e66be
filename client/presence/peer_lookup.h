// Peer address look-up: before the listener opens a stream to a peer it needs addresses for
// it. `ensureAddrs` asks the signal "where" about a peer that the host neither has an address
// for nor is connected to; `askWhere` is that request for a list of peers. Every registry
// entry an answer carries is learned (`learnEntry`, which the machine listing uses too): its
// addresses, plus the address the signal saw it connect from when that one is public and not
// among them, go into the host's peer store for an hour; its published sealing key and the
// seen address go to whoever keeps them (hooks, empty until those stores exist).
//
// Every failure is silent: a caller goes on and its stream fails in its own way when no
// address is known. Any thread may call any method; each call opens its own registry stream.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/presence/signal_ask.h"
#include "core/wire/signal_records.h"
#include "libp2p/host/host.h"

namespace zv::presence {

inline constexpr std::chrono::hours kLearnedAddrTTL{1};
inline constexpr std::chrono::seconds kWhereLimit{15};

// `dialableObserved`: the observed address when it should be added to the entry's own
// addresses: not blank, a multiaddress, public (for a name: not localhost or a special-use or
// private-use domain), and not already one of `own`.
std::optional<libp2p::Multiaddr> dialableObserved(std::string_view observed,
                                                  const std::vector<libp2p::Multiaddr>& own);

class PeerLookup {
 public:
  struct Deps {
    libp2p::HostPtr host;
    // The current `askSignal`; an empty function while there is no signal presence.
    std::function<SignalAsk()> asker;
    // Where a learned entry's published sealing key and seen address go (may be empty).
    std::function<void(const wire::RegistryListEntry&)> learnKey;
    std::function<void(const wire::RegistryListEntry&)> noteSeen;
    // The relay measurements of a whole answer (may be empty).
    std::function<void(const std::vector<wire::RegistryListEntry>&)> learnRelayLegs;
  };
  explicit PeerLookup(Deps deps);

  // The entries the signal gives for these peers (base58 texts), each with a valid id
  // learned; none on any failure or for an empty list.
  libp2p::Task<std::vector<wire::RegistryListEntry>> askWhere(std::vector<std::string> peers);
  // Asks "where" about the peer unless the host has an address for it or a connection to it.
  libp2p::Task<void> ensureAddrs(libp2p::PeerId peer);
  // Asks "where" about the peer whatever the host knows; true when the answer gave an address
  // the peer store did not hold (the machine came back elsewhere).
  libp2p::Task<bool> lookAgain(libp2p::PeerId peer);
  // Stores the entry's addresses for an hour and passes its key and seen address on.
  // Nothing for an entry whose peer id is not valid.
  void learnEntry(const wire::RegistryListEntry& e);

 private:
  Deps d_;
};

}  // namespace zv::presence
