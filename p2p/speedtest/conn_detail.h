// What a speed test runs over, as its log describes it: the transport read from the remote
// address, the stack's own names for its parts, the relay hop of a relayed connection, and a
// warning when a direct connection's address and stack disagree about the transport.
//
//   transport  "QUIC/UDP (direct)", "TCP (via relay)" ...
//   stack      "tcp / /noise / /yamux/1.0.0" ("-" for a part the stack does not name)
//   relay hop  the remote address before "/p2p-circuit"; empty when direct
//
// Pure functions over a connection's facts; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "libp2p/net/connection.h"

namespace zv::speedtest {

using LogFn = std::function<void(std::string_view line)>;

// From an address text, first match: "/quic" "QUIC/UDP", "/webtransport" "WebTransport/UDP",
// "/udp" "UDP", "/tcp" "TCP", else "other".
std::string transportFromAddr(std::string_view addr);
// From the stack's transport name, in lower case, first match: "quic" "QUIC/UDP",
// "webtransport" "WebTransport/UDP", "tcp" "TCP", "udp" "UDP", else "other".
std::string transportFromName(std::string_view name);
// The remote address text before the first "/p2p-circuit"; "" for a direct address.
std::string relayHopOf(std::string_view addr);

struct connDetail {
  std::string transport;  // "TCP (direct)"
  std::string remote, local, peer, relayHop, stack;
  std::string direction;  // "Unknown", "Inbound" or "Outbound"
  std::size_t streams = 0;
  bool limited = false;
  std::string warning;  // empty when there is nothing to warn about

  // Writes the description under `label`: transport, stack, remote, local, relay hop, peer and,
  // when there is one, the warning. An empty log function writes nothing.
  void logTo(const LogFn& log, std::string_view label) const;
};

// The description of a connection; a missing one reads as an unknown direct connection.
connDetail describeConn(const libp2p::Connection* c);
connDetail describeConn(const libp2p::Stream& s);

}  // namespace zv::speedtest
