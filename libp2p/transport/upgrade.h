// The upgrade of a raw byte pipe into a Connection, as libp2p does it over TCP (and over
// relayed circuits): multistream-select "/noise", the Noise XX handshake, multistream-select
// "/yamux/1.0.0" inside the encrypted channel, then a yamux session.
//
// One `initiator` flag picks the role in all three steps (the dialer initiates, except on
// a hole-punch dial where the coordination protocol assigns the roles).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "core/base/context.h"
#include "libp2p/net/connection.h"
#include "libp2p/net/transport.h"
#include "libp2p/transport/pipe.h"
#include "libp2p/yamux/session.h"

namespace libp2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

struct UpgradeParams {
  boost::asio::any_io_executor executor;  // for the resulting connection
  PrivateKey identity;
  yamux::Config muxer;
  bool initiator = true;
  Direction direction = Direction::kOutbound;
  std::optional<PeerId> expectedPeer;
  Multiaddr localAddr;
  Multiaddr remoteAddr;
  bool limited = false;
  std::string transport;  // the name of the transport that made the pipe ("tcp", ...)
  Clock::time_point deadline = kNoDeadline;  // the pipe is closed when it passes
  zv::ContextPtr cancel;                     // when cancelled, the pipe is closed as well
};

// The parameters for a pipe this side dialed: the dial's expected peer (when it names one),
// deadline and cancel signal, initiator unless the dial assigns the roles (hole punching).
UpgradeParams dialedUpgrade(const TransportContext& ctx, const yamux::Config& muxer,
                            const DialOptions& o, Multiaddr local, Multiaddr remote);
// The parameters for a pipe a listener accepted: responder, any peer, the whole upgrade
// bounded by `handshakeTimeout` from now.
UpgradeParams acceptedUpgrade(const TransportContext& ctx, const yamux::Config& muxer,
                              Clock::duration handshakeTimeout, Multiaddr local, Multiaddr remote);

// Takes the peer an address names (its /p2p part) as the dial's expected peer. Error
// (kInvalid) "address is for another peer: <addr>" when the dial expects someone else.
zv::Status takePeerOfAddr(const Multiaddr& addr, const std::optional<PeerId>& named,
                          DialOptions& o);

// Run it on a strand (or a single-threaded executor): the deadline timer closes the pipe
// from the coroutine's executor. Errors name the failed step: "security negotiation: ...",
// "noise handshake: ...", "muxer negotiation: ..."; kTimeout past the deadline and
// kCancelled after `cancel` fired.
Task<zv::Result<ConnectionPtr>> upgradePipe(std::unique_ptr<Pipe> pipe, UpgradeParams p);

}  // namespace libp2p
