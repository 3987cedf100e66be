// The facts behind "/api/peers/link": the listener host's live connections to one peer, then
// those of the outbound channels' path hosts (which carry the conversation's streams; each
// such row names its channel), the addresses the listener host knows for the peer, and where
// the signal last saw it.
//
//   linkAnswer(host, peer, labels, seen.get(peer.toBase58()), clock.now(), paths)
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
#include <vector>

#include "core/base/clock.h"
#include "core/json/json_fwd.h"
#include "libp2p/host/host.h"

namespace zv::measure {

struct zvLinkConn {
  std::string Kind, Addr, IP, Port, Transport, Relay, RelayName, RelayRegion;
  std::string Channel;      // the path name for a path host's connection; "" for the listener's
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

// One outbound channel's own host.
struct PathHost {
  std::string name;
  libp2p::HostPtr host;
};

// `seen` is the address the signal last saw the peer at and its age in seconds ("" and 0
// for none); `paths` the channel path hosts, in the channels' order (none without a channel
// engine).
json::Json linkAnswer(libp2p::Host& host, const libp2p::PeerId& peer, const RelayLabels& labels,
                      const std::pair<std::string, std::int64_t>& seen, WallTime now,
                      const std::vector<PathHost>& paths = {});

}  // namespace zv::measure
