// TCP transport with port reuse: listening sockets and outgoing connections both set
// SO_REUSEADDR and SO_REUSEPORT, and a dial leaves from the port we listen on (same
// address family) when there is one, so the address a peer observes for our dials is the
// one we listen on — which is what NAT hole punching needs. Connections are upgraded with
// Noise and yamux (libp2p/transport/upgrade.h).
#pragma once

#include <memory>

#include "libp2p/net/transport.h"
#include "libp2p/yamux/session.h"

namespace libp2p {

// Inbound connections are upgraded (Noise, yamux) in slots: at most maxPendingInbound at
// once, and at most maxPendingPerAddress from one IP address, so that one address keeping
// its slots busy (connecting and never finishing the handshake) cannot starve peers from
// other addresses. A connection past either limit is closed at once; a slot is held for at
// most handshakeTimeout.
struct TcpTransportOptions {
  yamux::Config muxer;
  std::chrono::seconds handshakeTimeout{10};  // inbound upgrades
  std::size_t maxPendingInbound = 256;        // inbound upgrades under way at once
  std::size_t maxPendingPerAddress = 8;       // of those, from one IP address
  bool reusePort = true;
};

std::shared_ptr<Transport> makeTcpTransport(TransportContext ctx, TcpTransportOptions opts = {});

// True for /ip4|ip6|dns|dns4|dns6/.../tcp/PORT with an optional /p2p/ID and nothing else.
bool isTcpAddr(const Multiaddr& a);

}  // namespace libp2p
