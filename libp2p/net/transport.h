// A Transport dials and listens on one kind of address and yields Connections that are
// already secure and multiplexed (TCP does that with Noise and yamux; QUIC does it itself).
// The Host owns its transports and picks one by canDial/canListen. Any thread may call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"
#include "libp2p/net/connection.h"

namespace libp2p {

// What every transport needs from its host.
struct TransportContext {
  boost::asio::any_io_executor executor;  // usually a thread-pool io_context's executor
  PrivateKey identity;
  PeerId localPeer;
};

struct DialOptions {
  // The peer we mean to reach; empty accepts whichever peer answers. A different
  // authenticated peer fails the dial.
  PeerId expectedPeer;
  Clock::time_point deadline = kNoDeadline;
  // Hole punching makes both sides dial at once; the side told to respond keeps the
  // responder role of the security handshake although it dialed. Unset: dialer initiates.
  std::optional<bool> securityInitiator;
  // When set and cancelled, the dial stops early with kCancelled (the host cancels the dials
  // that lost a race). A transport that cannot stop early may finish anyway: the canceller
  // closes a connection that arrives after it cancelled.
  zv::ContextPtr cancel;
};

class Transport {
 public:
  using ConnectionAcceptor = std::function<void(ConnectionPtr)>;

  virtual ~Transport() = default;

  virtual std::string_view name() const = 0;  // "tcp", "quic-v1", ...
  virtual bool canDial(const Multiaddr& addr) const = 0;
  virtual bool canListen(const Multiaddr& addr) const = 0;

  // Dials and upgrades. The address may end in /p2p/ID (then that is the expected peer).
  virtual Task<zv::Result<ConnectionPtr>> dial(const Multiaddr& addr, DialOptions opts) = 0;

  // Listens on `addr` (port 0 picks a free port) and returns the bound address. Upgraded
  // inbound connections go to `accept`; failed upgrades are dropped.
  virtual zv::Result<Multiaddr> listen(const Multiaddr& addr, ConnectionAcceptor accept) = 0;
  virtual std::vector<Multiaddr> listenAddrs() const = 0;

  // Stops listening. Connections already handed out belong to their owner.
  virtual void close() = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace libp2p
