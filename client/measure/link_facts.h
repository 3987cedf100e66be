// The facts behind "/api/peers/link": the listener host's live connections to one peer, the
// addresses it knows for the peer, and where the signal last saw it.
//
//   linkAnswer(host, peer, labels, seen.get(peer.toBase58()), clock.now())
//
//   {"peer": ..., "conns": [{"kind": "direct", "addr": ..., "ip": ..., "port": ...,
//     "transport": "tcp", "opened": 12, "streams": 1}], "addrs": [...],
//    "seen_addr": ..., "seen_ip": ..., "seen_port": ..., "seen_age": 30}
//
// Pure reads of the host; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.h"
#include "core/json/json_fwd.h"
#include "libp2p/host/host.h"

namespace zv::measure {

struct zvLinkConn {
  std::string Kind, Addr, IP, Port, Transport, Relay, RelayName, RelayRegion;
  std::int64_t Opened = 0;  // whole seconds since the connection opened; 0 when unknown
  std::int64_t Streams = 0;
};

json::Json toJson(const zvLinkConn& c);

// The first of "quic-v1", "quic", "wss", "ws", "tcp" that follows a slash in the address
// text; "" for none.
std::string transportOf(std::string_view addr);
// The address's host (ip4, else ip6, else dns4, else dns) and port (tcp, else udp); for a
// relayed address these are the relay's.
std::pair<std::string, std::string> hostPortOf(const libp2p::Multiaddr& a);

// Display names and regions of relays, by their base58 peer id.
struct RelayLabels {
  std::map<std::string, std::string, std::less<>> names, regions;
};

// `seen` is the address the signal last saw the peer at and its age in seconds ("" and 0
// for none).
json::Json linkAnswer(libp2p::Host& host, const libp2p::PeerId& peer, const RelayLabels& labels,
                      const std::pair<std::string, std::int64_t>& seen, WallTime now);

}  // namespace zv::measure
