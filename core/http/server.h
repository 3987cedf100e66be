// The HTTP/1.1 server of the program's local endpoints (the management API, profiling).
// A Listener is bound first (so a caller learns at once whether the port is free and which
// port it got); a Server then answers requests on it on the shared runtime until stopped.
//
//   auto l = http::Listener::bind("127.0.0.1:34120");
//   auto server = http::Server::start(runtime.executor(), std::move(*l), mux, {});
//   ...
//   server->stop();   // or let it go out of scope
//
// Connections are coroutines on the runtime's executor (one strand each); handlers, filters
// and admit() steps run on the server's own handler threads, so they may block. Route kinds
// and the Request fields the server fills in are described in http.h.
//
// Limits (ServerOptions, defaults in brackets):
//   - at most maxConnections open connections [128]. A new connection past the cap closes
//     the connection that has waited longest for a request (an idle keep-alive connection or
//     one that has not finished its request head); when every connection is busy with a
//     request the new one gets 503 "too many connections" and is closed;
//   - a connection waits at most idleTimeout for the first byte of a request [60 s], then
//     headTimeout for the rest of the head [30 s];
//   - a body that stops arriving for bodyTimeout ends the connection [60 s]: a time without
//     bytes, not a total, so an 8 GiB upload on a slow link is fine;
//   - an answer the client does not take for writeTimeout ends the connection [60 s];
//   - ordinary routes read bodies of at most maxBody into memory [1 MiB]: a longer declared
//     body is refused with 413 before it is read, a longer chunked one when it passes the
//     limit; a head over maxHeader gets 431 [64 KiB]. Streaming routes check their own limit;
//   - handlerThreads handler threads [16]; requests beyond them wait for a free thread.
// No exception from accepting, serving or a handler ends the process: a handler that throws
// answers 500; a failed accept (out of descriptors) is retried after a short pause.
//
// HTTPS: with `tls` set, the server loads the certificate chain and key (PEM) at start and
// every connection begins with a TLS handshake (within headTimeout); a plain HTTP request on
// that port fails the handshake and the connection is closed. Requests carry tls = true.
//
// The test-only environment variable ZV_TEST_HTTP_TIMEOUT_MS, read by testTimeouts(),
// shortens the idle, head, body and write time-outs of the management server so that
// process tests can watch them expire; nothing else reads it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/http/http.h"

namespace zv::http {

class Listener {
 public:
  // Binds a TCP listener on "host:port" (an empty host is every address; port 0 any port).
  static Result<Listener> bind(std::string_view hostport);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound address as host:port, IPv6 hosts in brackets: "127.0.0.1:34120".
  std::string addr() const;
  unsigned short port() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  friend class Server;
  std::unique_ptr<Impl> impl_;
};

struct TlsFiles {
  std::string certFile;  // PEM certificate chain
  std::string keyFile;   // PEM private key
};

struct ServerOptions {
  std::size_t maxConnections = 128;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds headTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  std::uint64_t maxBody = 1u << 20;
  std::uint32_t maxHeader = 64u << 10;
  int handlerThreads = 16;
  std::optional<TlsFiles> tls;
  LogHook log;  // a line per accept failure and per handler fault; none when empty
};

// The options with every time-out set from ZV_TEST_HTTP_TIMEOUT_MS when that is a positive
// number (test runs only); `o` unchanged otherwise.
ServerOptions testTimeouts(ServerOptions o);

class Server {
 public:
  // Serves `routes` on the listener. Errors: the TLS files cannot be loaded.
  static Result<std::unique_ptr<Server>> start(boost::asio::any_io_executor ex, Listener listener,
                                               Mux routes, ServerOptions opts = {});
  // Stops accepting, closes every connection, cancels the requests' contexts and waits for
  // the connections and the running handlers to end. Idempotent; must not be called from a
  // handler or from the executor's threads.
  void stop();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string addr() const;
  // Connections open now (upgraded ones included).
  std::size_t connections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Serves on a small runtime of its own until ctx is cancelled, then stops the server (for
// tools, tests and the profiling endpoint). Errors: as Server::start.
Status serve(ContextPtr ctx, Listener listener, Mux routes, ServerOptions opts = {});
Status serve(ContextPtr ctx, Listener listener, Handler handler);

}  // namespace zv::http
