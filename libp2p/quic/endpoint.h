// A QUIC v1 endpoint for libp2p: one UDP socket that takes incoming connections and dials out
// from the same local port (so that a peer behind a NAT sees the port it was told about, which
// hole punching relies on).
//
// Every connection runs TLS 1.3 with ALPN "libp2p"; both sides present a libp2p certificate
// (libp2p/tls), the server requires one from the client, and a dialer that names the peer it
// wants drops the connection when the certificate proves another one. A dial completes once
// the server has confirmed the handshake, so a client whose certificate the server refused
// sees the dial fail instead of a connection that dies at its first stream.
//
// Each bidirectional QUIC stream is one libp2p stream. Resources are bounded: connections and
// handshakes per endpoint, concurrent incoming streams per connection, receive windows (data is
// only acknowledged to the peer's flow control once the reader takes it), send buffers per
// stream, and idle time-outs.
//
// Threading: an endpoint and everything it creates belong to the executor passed to create(),
// which must not run handlers concurrently (an io_context run by one thread, or a strand).
// Call every function from that executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace libp2p::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct Limits {
  std::size_t maxConnections = 1024;         // established and handshaking, both directions
  std::size_t maxHandshakes = 128;           // incoming connections not yet established
  std::size_t acceptBacklog = 128;           // established incoming connections not yet accepted
  std::uint64_t maxIncomingStreams = 1024;   // concurrent streams the peer may open
  std::uint64_t streamWindow = 1 << 20;      // initial receive window per stream
  std::uint64_t maxStreamWindow = 16 << 20;  // the window may grow to this (auto-tuning)
  std::uint64_t connectionWindow = 4 << 20;
  std::uint64_t maxConnectionWindow = 64 << 20;
  std::size_t sendBuffer = 1 << 20;  // bytes a stream holds until the peer acknowledges them
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds keepAlive{15000};  // 0: none
  std::chrono::milliseconds handshakeTimeout{10000};
};

class Connection;

// One bidirectional stream. Reads and writes may run concurrently with each other; two reads
// (or two writes) at once are not allowed.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::int64_t id() const = 0;
  // Reads at least one byte; 0 at the end of the stream. Errors: kClosed "stream reset"
  // (by the peer), "connection closed: ...".
  virtual asio::awaitable<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;
  // Returns once all of `data` sits in the send buffer (bounded by Limits::sendBuffer).
  virtual asio::awaitable<zv::Status> write(std::span<const std::uint8_t> data) = 0;
  // Sends the end of stream after the buffered data. Reading may go on.
  virtual zv::Status closeWrite() = 0;
  // Ends the stream both ways at once; buffered data is dropped.
  virtual void reset() = 0;
  // Stops reading and sends the end of stream; the peer's further data is discarded.
  virtual void close() = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual const PeerId& remotePeer() const = 0;
  virtual const PublicKey& remotePublicKey() const = 0;
  virtual udp::endpoint remoteEndpoint() const = 0;
  virtual udp::endpoint localEndpoint() const = 0;
  virtual bool outbound() const = 0;
  virtual bool closed() const = 0;

  // Waits while the peer's stream limit is reached.
  virtual asio::awaitable<zv::Result<std::shared_ptr<Stream>>> openStream() = 0;
  // The next stream the peer opened. Errors once the connection closes.
  virtual asio::awaitable<zv::Result<std::shared_ptr<Stream>>> acceptStream() = 0;
  // Closes with application error 0; open streams fail with kClosed.
  virtual void close() = 0;
  // Resolves when the connection has closed, with the reason.
  virtual asio::awaitable<zv::Error> waitClosed() = 0;
};

struct Identity {
  PrivateKey hostKey;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Binds the UDP socket (port 0 picks one). Incoming handshakes are refused until
  // setAccepting(true).
  static zv::Result<std::shared_ptr<Endpoint>> create(asio::any_io_executor ex, udp::endpoint bind,
                                                      Identity identity, Limits limits = {});

  virtual udp::endpoint localEndpoint() const = 0;
  virtual const PeerId& localPeer() const = 0;
  virtual void setAccepting(bool on) = 0;

  // Dials from this endpoint's socket. With `expected`, the peer must prove that id.
  virtual asio::awaitable<zv::Result<std::shared_ptr<Connection>>> dial(
      udp::endpoint remote, std::optional<PeerId> expected) = 0;
  // The next established incoming connection. Errors once the endpoint is closed.
  virtual asio::awaitable<zv::Result<std::shared_ptr<Connection>>> accept() = 0;

  // Sends one datagram of random bytes to `remote` from this socket: opens a NAT mapping
  // toward a peer that is dialing us at the same time.
  virtual void punch(udp::endpoint remote) = 0;

  // Number of connections, handshaking included.
  virtual std::size_t connectionCount() const = 0;

  // Closes every connection and the socket.
  virtual void close() = 0;
};

}  // namespace libp2p::quic
