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
// Connections and streams are the host's Connection and Stream (libp2p/host): each
// bidirectional QUIC stream is one raw libp2p stream, before any protocol negotiation.
// Resources are bounded: connections and handshakes per endpoint, concurrent incoming streams
// per connection, receive windows (data is released to the peer's flow control only once the
// reader takes it), send buffers per stream, and idle time-outs.
//
// Threading: an endpoint serialises all its work on a strand of the executor given to
// create(); every function may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"
#include "libp2p/net/connection.h"
#include "libp2p/tls/certificate.h"

namespace libp2p::quic {

using udp = boost::asio::ip::udp;

struct Limits {
  std::size_t maxConnections = 1024;         // established and handshaking, both directions
  std::size_t maxHandshakes = 128;           // incoming connections not yet established
  std::uint64_t maxIncomingStreams = 1024;   // concurrent streams the peer may open
  std::uint64_t streamWindow = 4 << 20;      // initial receive window per stream
  std::uint64_t maxStreamWindow = 16 << 20;  // the window may grow to this (auto-tuning)
  std::uint64_t connectionWindow = 8 << 20;
  std::uint64_t maxConnectionWindow = 64 << 20;
  std::size_t sendBuffer = 4 << 20;  // bytes a stream holds until the peer acknowledges them
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds keepAlive{15000};  // 0: none
  std::chrono::milliseconds handshakeTimeout{10000};
};

// "/ip4/1.2.3.4/udp/5/quic-v1" for an endpoint, and back (a trailing /p2p/ID is allowed).
Multiaddr toMultiaddr(const udp::endpoint& ep);
zv::Result<udp::endpoint> toEndpoint(const Multiaddr& addr);
// True for /ip4|ip6/A/udp/P/quic-v1 with an optional trailing /p2p/ID.
bool isQuicAddr(const Multiaddr& addr);

class Endpoint {
 public:
  using ConnectionAcceptor = std::function<void(ConnectionPtr)>;

  virtual ~Endpoint() = default;

  // Binds the UDP socket (port 0 picks one). Incoming handshakes are refused until
  // setAcceptor() gives them somewhere to go. Dropping the endpoint closes it.
  // `certificate`, when given, is presented instead of a fresh one made from `hostKey`
  // (tests present forged ones with it).
  static zv::Result<std::shared_ptr<Endpoint>> create(
      boost::asio::any_io_executor ex, udp::endpoint bind, PrivateKey hostKey, Limits limits = {},
      const tls::CertificateAndKey* certificate = nullptr);

  virtual udp::endpoint localEndpoint() const = 0;
  virtual const PeerId& localPeer() const = 0;

  // Established incoming connections go to `accept` (on the endpoint's strand); an empty
  // function stops taking incoming handshakes.
  virtual void setAcceptor(ConnectionAcceptor accept) = 0;

  // Dials from this endpoint's socket. With a non-empty `expected`, the peer must prove that
  // id. Errors: kTimeout at the deadline, kDenied for a certificate that proves another
  // peer or that the server refused, kClosed when the endpoint is closed.
  virtual Task<zv::Result<ConnectionPtr>> dial(udp::endpoint remote, PeerId expected,
                                               Clock::time_point deadline) = 0;

  // Sends one datagram of random bytes to `remote` from this socket: opens a NAT mapping
  // toward a peer that is dialing us at the same time.
  virtual void punch(udp::endpoint remote) = 0;

  // Connections, handshaking included.
  virtual std::size_t connectionCount() const = 0;

  // Closes every connection and the socket. Idempotent.
  virtual void close() = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace libp2p::quic
