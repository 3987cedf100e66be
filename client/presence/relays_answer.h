// The answer of the "/api/relays" route: the reservation rows with the live circuits through
// each relay, and the direct connections to other peers counted by transport.
// {"relays": rows or null, "direct": {"TCP": n, "QUIC": n, "WSS": n} with zero counts left out}
#pragma once

#include <set>
#include <string>
#include <vector>

#include "client/presence/relay_holds.h"
#include "core/json/json_fwd.h"
#include "libp2p/host/host.h"

namespace zv::presence {

struct ConnView {
  std::string remoteAddr;  // multiaddress text
  std::string remotePeer;  // base58
};

// `holds` may be null (no reservation table: "relays" is null). `signalIds` are the signal's
// peer ids as discovered and as dialled; their connections are not counted as direct.
json::Json relaysAnswer(const std::vector<ConnView>& conns, const RelayHolds* holds,
                        const std::set<std::string>& signalIds);

// The same over the host's open connections.
json::Json relaysAnswer(const libp2p::Host& host, const RelayHolds* holds,
                        const std::set<std::string>& signalIds);

}  // namespace zv::presence
