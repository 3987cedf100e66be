// WebSocket connections as byte streams, for libp2p's /ws, /tls/ws and /wss transports.
//
// Every write() goes out as one binary message; readSome() returns the payload of the
// incoming messages in order, message boundaries ignored, so the security handshake and the
// multiplexer run over a WsStream as they run over TCP. Incoming messages are bounded
// (kMaxMessage); a text message, an oversized one or a broken frame ends the connection with
// an error. A close frame from the peer reads as end of stream (Errc::kClosed).
//
// TLS listeners take a certificate (see certificate.h). Dialers verify the server's
// certificate against the system roots and the host name, or against a given root, or not
// at all when asked to (the libp2p handshake authenticates the peer in that case).
//
// A WsStream may have one read and one write pending at a time, both started from the
// executor it was made on. All the Beast code lives in ws_transport.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/result.h"
#include "libp2p/websocket/certificate.h"

namespace libp2p::websocket {

inline constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;

struct Endpoint {
  std::string host;  // IP address text ("127.0.0.1", "::1")
  uint16_t port = 0;
};

class WsStream {
 public:
  virtual ~WsStream() = default;
  // At least one byte, or an error; Errc::kClosed when the peer closed.
  virtual boost::asio::awaitable<zv::Result<std::size_t>> readSome(std::span<std::byte> out) = 0;
  // Sends all of data as one binary message.
  virtual boost::asio::awaitable<zv::Status> write(std::span<const std::byte> data) = 0;
  // Sends a close frame and waits (bounded) for the peer's; then the socket is closed.
  virtual boost::asio::awaitable<void> close() = 0;
  // Closes the socket at once; pending operations end with an error. Any thread.
  virtual void abort() = 0;
  virtual Endpoint localEndpoint() const = 0;
  virtual Endpoint remoteEndpoint() const = 0;
  virtual bool secure() const = 0;  // TLS underneath
};

struct DialOptions {
  bool tls = false;
  // Host name for SNI, the Host header and verification; empty: the IP text.
  std::string serverName;
  bool verifyCertificate = true;
  // When set, the only trusted root (PEM); otherwise the system's roots.
  std::optional<std::string> trustedRootPem;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // TCP, TLS and HTTP upgrade
  // Local port to bind before connecting (0: any); set SO_REUSEADDR/SO_REUSEPORT with it.
  uint16_t localPort = 0;
  std::string path = "/";
};

// The arguments are copied before the first suspension.
boost::asio::awaitable<zv::Result<std::unique_ptr<WsStream>>> dial(const Endpoint& to,
                                                                   const DialOptions& options);

struct ListenOptions {
  std::optional<TlsIdentity> tls;  // set: /tls/ws; unset: plain /ws
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  std::size_t maxPendingHandshakes = 64;  // connections beyond this are refused
  std::size_t maxPendingPerAddress = 8;   // of those, from one IP address
  std::size_t backlog = 16;               // upgraded connections not yet taken by accept()
  bool reusePort = false;
};

class WsListener {
 public:
  // Binds and starts accepting on ex. Port 0 picks a free port.
  static zv::Result<std::unique_ptr<WsListener>> listen(boost::asio::any_io_executor ex,
                                                        Endpoint at, ListenOptions options);
  virtual ~WsListener() = default;
  // The next upgraded connection; Errc::kClosed after close().
  virtual boost::asio::awaitable<zv::Result<std::unique_ptr<WsStream>>> accept() = 0;
  virtual Endpoint endpoint() const = 0;
  virtual bool secure() const = 0;
  virtual void close() = 0;
};

}  // namespace libp2p::websocket
