// Leg wires and the probe of one wire.
//
// Wires: "tcp", "wss" (WebSocket over TLS) and "udp" (QUIC) are probed, in that order; "ws"
// (WebSocket without TLS) can describe a connection but is never probed. A probe builds a
// host that speaks only that wire's transport, with a fresh identity and no listening
// address, dials the relay at its announced addresses of that wire (never loopback, never
// relayed), runs a timed test of 2 s each way and closes the host on every way out.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/host/host.h"
#include "libp2p/multiaddr/multiaddr.h"

namespace zv::measure {

inline constexpr std::array<std::string_view, 3> kLegWires{"tcp", "wss", "udp"};
// The text of the no-address error; stored probes are recognised by it.
inline constexpr std::string_view kErrNoWireAddr = "this relay offers no address of that kind";

struct LegSpeeds {
  double up = 0, down = 0;  // MiB/s
};

struct HeldRelay {
  libp2p::PeerId id;
  std::string idText;  // base58
  std::vector<libp2p::Multiaddr> addrs;
};

// The wire kind of an address text: "wss", "udp", "ws", "tcp", or "" for "".
std::string legKind(std::string_view addr);

// The announced addresses to dial for `wire`, in announced order.
std::vector<libp2p::Multiaddr> relayWireAddrs(const std::vector<libp2p::Multiaddr>& addrs,
                                              std::string_view wire);

// The no-address error (kind kNotFound, text kErrNoWireAddr).
Error errNoWireAddr();
bool isNoWireAddr(const Error& e);

// A host with one transport ("tcp", "quic" or "wss"), a fresh identity and nothing to
// listen on. Transports this build lacks give kUnsupported.
Result<libp2p::HostPtr> pperfHostInsecure(boost::asio::any_io_executor ex,
                                          std::string_view transport);

using ProbeHostFactory =
    std::function<Result<libp2p::HostPtr>(boost::asio::any_io_executor, std::string_view)>;

struct ProbeLimits {
  std::chrono::nanoseconds connect = std::chrono::seconds(20);
  std::chrono::nanoseconds test = std::chrono::seconds(60);
  std::chrono::nanoseconds each = std::chrono::seconds(2);  // per direction
};

// The probe itself, at addresses the caller chose (steps after the address choice of
// measureOneRelayLegOver; loopback addresses are not filtered here).
libp2p::Task<Result<LegSpeeds>> probeAt(ContextPtr ctx, libp2p::PeerId relay,
                                        std::vector<libp2p::Multiaddr> addrs, std::string wire,
                                        ProbeHostFactory factory, ProbeLimits limits);

// One wire's probe. Errors are wrapped with the wire name; the no-address error is
// returned as it is, before any host is built.
libp2p::Task<Result<LegSpeeds>> measureOneRelayLegOver(ContextPtr ctx, const HeldRelay& relay,
                                                       std::string_view wire,
                                                       ProbeHostFactory factory = pperfHostInsecure,
                                                       ProbeLimits limits = {});

}  // namespace zv::measure
