// A Connection is an authenticated, multiplexed link to one peer, made by a Transport: TCP
// upgraded with Noise and yamux, a QUIC connection, or a circuit through a relay (a
// "limited" connection: the relay bounds its time and data, so only protocols that allow
// limited connections may use it).
//
// Lifecycle: the transport hands a new Connection to its owner (the Host), which calls
// start() once with the callbacks for inbound streams and for the end of the connection;
// from then on the Connection reads from the network by itself. All methods may be called
// from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"
#include "libp2p/net/stream.h"

namespace libp2p {

enum class Direction { kInbound, kOutbound };

// The parts a connection is made of, as the stack names them: the transport ("tcp",
// "websocket", "quic-v1", "p2p-circuit"), the security protocol ("/noise") and the stream
// multiplexer ("/yamux/1.0.0"); empty for a part the transport has built in (QUIC).
struct ConnectionState {
  std::string transport, security, muxer;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using StreamAcceptor = std::function<void(StreamPtr)>;
  using ClosedCallback = std::function<void(const zv::Error& why)>;

  virtual ~Connection() = default;

  virtual const PeerId& remotePeer() const = 0;
  // The key the peer proved in the security handshake, when the transport learns it.
  virtual std::optional<PublicKey> remotePublicKey() const = 0;
  virtual const Multiaddr& localAddr() const = 0;
  virtual const Multiaddr& remoteAddr() const = 0;
  virtual Direction direction() const = 0;
  virtual std::chrono::system_clock::time_point openedAt() const = 0;
  // True for relayed connections.
  virtual bool limited() const = 0;
  // What the connection is made of; all empty when the maker does not say.
  virtual ConnectionState state() const { return {}; }

  // Starts reading. `onStream` gets every stream the peer opens (raw: no protocol agreed
  // yet); `onClosed` runs once when the connection ends for any reason, close() included.
  // Both run on the connection's executor and must not block.
  virtual void start(StreamAcceptor onStream, ClosedCallback onClosed) = 0;

  // Opens a raw stream. Errors: kClosed (connection gone or going away), kTooLarge (stream
  // limit), kTimeout.
  virtual Task<zv::Result<StreamPtr>> openStream(Clock::time_point deadline) = 0;

  // Closes the connection and every stream on it; idempotent.
  virtual void close() = 0;
  virtual bool isClosed() const = 0;
  virtual std::size_t streamCount() const = 0;
  // The ids of the streams open on it now (Stream::id()), sorted; empty where the
  // connection does not track them.
  virtual std::vector<std::uint64_t> streamIds() const { return {}; }

  // Where the connection's own work runs (a strand); callbacks from start() run there.
  virtual boost::asio::any_io_executor executor() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace libp2p
