// The QUIC v1 transport of the host: listens and dials on /ip4|ip6/A/udp/P/quic-v1.
//
// Each listen address gets its own endpoint (one UDP socket). A dial leaves from a listening
// endpoint of the same address family when there is one, so the peer sees our listening
// port; without one, the transport makes a dial-only endpoint on an ephemeral port.
//
// Hole punching: a dial whose options say we are not the security initiator is the passive
// half of a simultaneous open. QUIC has no such role swap, so that side does not dial: it
// sends a few random datagrams toward the peer from the listening socket (opening our NAT
// mapping) and waits, until the deadline, for that peer's incoming connection, which it then
// returns as the dial's result.
//
// Any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "libp2p/host/host.h"
#include "libp2p/net/transport.h"
#include "libp2p/quic/endpoint.h"

namespace libp2p::quic {

std::shared_ptr<Transport> makeQuicTransport(TransportContext ctx, Limits limits = {});

// A port number free for both TCP and UDP on `ip` ("0.0.0.0", "::"), so that a host can listen
// on /tcp/P and /udp/P/quic-v1 with one P. `preferred` is tried first when non-zero; then the
// system picks. Errors: kIo when no such port turned up.
zv::Result<std::uint16_t> pickSharedPort(std::string_view ip, std::uint16_t preferred = 0);

// Adds the QUIC transport to `host` and listens on /tcp/P and /udp/P/quic-v1 for one port
// P on `ip`, as pickSharedPort chooses it. Returns P.
zv::Result<std::uint16_t> listenTcpAndQuic(Host& host, std::string_view ip,
                                           std::uint16_t preferred = 0, Limits limits = {});

}  // namespace libp2p::quic
