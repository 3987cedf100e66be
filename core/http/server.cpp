/*
 * Binds listening sockets and runs the accept side of the server, handing each accepted socket to
 * a plain or TLS connection coroutine. Listener::bind opens the port synchronously; Server::start
 * takes its descriptor over onto the caller's executor and spawns acceptLoop. The State is shared
 * by the Server and its coroutines, and its mutex guards the stopping flag, the connection table
 * and the count of refusals. stop() sets the flag, closes everything and waits on the condition
 * variable until the loop, the connections and the refusals have ended, so the executor must still
 * be running then.
 */
#include "core/http/server.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/http/server_state.h"

namespace zv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

using State = Server::State;

// Completion errors come back as values instead of exceptions, so a coroutine goes on to its own
// clean-up after a failed read or write.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Refusals past the connection cap that may be writing their answer at once; beyond this a
// refused connection is closed without an answer.
constexpr std::size_t kMaxRefusing = 64;
constexpr auto kRefusalWrite = std::chrono::seconds(2);
// The Content-Length is written by hand and must follow the text: "too many connections" is 20
// bytes and the newline makes 21.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 21\r\n\r\ntoo many connections\n";

// System error texts in the lower case of the rest of the program's messages.
std::string sysText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoError(ec.value()).text;
  return ec.message();
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

struct Listener::Impl {
  // Declared before the acceptor, which is built on it and must be destroyed first. Binding uses
  // only synchronous calls, so this context is never run.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

// The special members are defined here, where Impl is complete; the header only declares it, and
// unique_ptr needs the full type to delete it.
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Result<Listener> Listener::bind(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return wrap(std::move(hp).error(), "listen tcp");
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  // An empty host becomes "::" and an empty port "0", so ":80" listens on the IPv6 wildcard
  // address and "localhost:" gets a port chosen by the kernel.
  auto [host, port] = *hp;
  auto results = resolver.resolve(host.empty() ? "::" : host, port.empty() ? "0" : port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return makeError(Errc::kInvalid, "listen tcp " + std::string(hostport) + ": " +
                                         (ec ? ec.message() : "no address"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  // Prefer an IPv4 address for names such as "localhost", as the loopback tests expect.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  // Each step runs only if the one before it succeeded, so `ec` keeps the first failure. A taken
  // port gives kExists, which lets a caller tell it from other failures (kIo).
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return makeError(ec == asio::error::address_in_use ? Errc::kExists : Errc::kIo,
                     "listen tcp " + endpointText(ep) + ": bind: " + sysText(ec));
  }
  return Listener(std::move(impl));
}

std::string Listener::addr() const {
  beast::error_code ec;
  return endpointText(impl_->acceptor.local_endpoint(ec));
}

unsigned short Listener::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

// ---------------------------------------------------------------------------------------------
// Accepting

namespace {

// Writes the refusal and closes; the refusal counts in `refusing` until it ends.
awaitable<void> refusal(std::shared_ptr<State> st, tcp::socket sock) {
  beast::tcp_stream s(std::move(sock));
  // Limits how long a client that does not read can hold one of the refusal slots.
  s.expires_after(kRefusalWrite);
  auto [ec, n] = co_await asio::async_write(
      s, asio::buffer(kTooManyConnections.data(), kTooManyConnections.size()), kTuple);
  // Ends the sending side first, so the client sees the end of the stream after the answer.
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  s.close();
  st->refusalEnded();
}

}  // namespace

void detail::refuse(const std::shared_ptr<State>& st, tcp::socket sock) {
  {
    // The check and the increment share one lock, so the cap holds and stop() either sees this
    // refusal in the count or has already set `stopping`, in which case the socket is just closed.
    std::lock_guard lk(st->mu);
    if (st->refusing >= kMaxRefusing || st->stopping) {
      beast::error_code ec;
      sock.close(ec);
      return;
    }
    ++st->refusing;
  }
  try {
    // Taken before the call because the socket is moved into the coroutine within the same
    // argument list, whose evaluation order is not fixed.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, refusal(st, std::move(sock)), [st](std::exception_ptr e) {
      if (e) st->log("[http] a refusal ended by an exception");
    });
  } catch (...) {
    st->refusalEnded();  // it never started; stop() must not wait for it
    throw;
  }
}

namespace {

// Accepts until the server stops. `told` limits the log to one line for a run of failures: ten
// failed accepts in a row, 50 ms apart, log once, and the next success arms it again.
awaitable<void> acceptLoop(std::shared_ptr<State> st) {
  bool told = false;
  for (;;) {
    // Each accepted socket gets a strand of its own, so one connection's steps never overlap while
    // different connections can run in parallel.
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::make_strand(st->ex), kTuple);
    if (st->isStopping() || ec == asio::error::operation_aborted || !st->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: the waiting connection stays queued; try again soon.
      if (!told) st->log("[http] accepting a connection failed: " + sysText(ec));
      told = true;
      asio::steady_timer pause(st->acceptStrand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    told = false;
    try {
      beast::error_code e1, e2;
      // The peer may already be gone by now, in which case its address can no longer be read.
      const auto remote = sock.remote_endpoint(e1);
      const auto local = sock.local_endpoint(e2);
      if (e1 || e2) {
        // No request may reach a handler without its peer's address.
        sock.close(e1);
        continue;
      }
      sock.set_option(tcp::no_delay(true), e1);
      if (st->ssl) {
        detail::startTlsConnection(st, std::move(sock), endpointText(remote), endpointText(local));
      } else {
        detail::startPlainConnection(st, std::move(sock), endpointText(remote),
                                     endpointText(local));
      }
    } catch (const std::exception& e) {
      // Out of memory or the like: this connection is lost, the server goes on.
      st->log(std::string("[http] a connection could not be started: ") + e.what());
    }
  }
  std::lock_guard lk(st->mu);
  // stop() waits for this flag, so it is set only after the last use of the acceptor here.
  st->acceptEnded = true;
  st->cv.notify_all();
}

// Leaves TLS 1.2 and later enabled. The certificate is loaded before the key, so OpenSSL can
// compare the two and a key that does not belong to the certificate is an error at start.
Result<asio::ssl::context> loadTls(const TlsFiles& f) {
  asio::ssl::context c(asio::ssl::context::tls_server);
  beast::error_code ec;
  c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1,
                ec);
  c.use_certificate_chain_file(f.certFile, ec);
  if (ec) return makeError(Errc::kInvalid, "load certificate " + f.certFile + ": " + ec.message());
  c.use_private_key_file(f.keyFile, asio::ssl::context::pem, ec);
  if (ec) return makeError(Errc::kInvalid, "load key " + f.keyFile + ": " + ec.message());
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

ServerOptions testTimeouts(ServerOptions o) {
  const char* v = std::getenv("ZV_TEST_HTTP_TIMEOUT_MS");
  if (!v || !*v) return o;
  long ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  // The whole value must be a positive number: "250" sets all four time-outs to 250 ms, while
  // "250ms", "0", "-5" or a number too large for a long leaves the options as they were.
  if (ec != std::errc() || *end != '\0' || ms <= 0) return o;
  const std::chrono::milliseconds d(ms);
  o.idleTimeout = o.headTimeout = o.bodyTimeout = o.writeTimeout = d;
  return o;
}

Result<std::unique_ptr<Server>> Server::start(asio::any_io_executor ex, Listener listener,
                                              Mux routes, ServerOptions opts) {
  auto st = std::make_shared<State>(ex, std::move(routes), std::move(opts));
  // Loaded before the socket is taken over, so on a failure the listener still owns its descriptor
  // and closes it on return.
  if (st->opts.tls) {
    auto c = loadTls(*st->opts.tls);
    if (!c) return std::move(c).error();
    st->ssl.emplace(std::move(c).value());
  }
  st->addr = listener.addr();
  beast::error_code ec;
  auto& from = listener.impl_->acceptor;
  const auto protocol = from.local_endpoint(ec).protocol();
  // The descriptor moves from the listener's private context to the server's acceptor without
  // being closed, so clients already queued are kept. Between release() and a successful assign()
  // nothing owns it, hence the explicit close on failure.
  const int fd = from.release(ec);
  if (ec) return makeError(Errc::kIo, "take over the listener: " + ec.message());
  st->acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return makeError(Errc::kIo, "take over the listener: " + ec.message());
  }
  asio::co_spawn(st->acceptStrand, acceptLoop(st), [st](std::exception_ptr e) {
    if (!e) return;
    // An exception skips the end of acceptLoop, so the flag is set here as well; otherwise stop()
    // would wait forever.
    st->log("[http] the accept loop ended by an exception");
    std::lock_guard lk(st->mu);
    st->acceptEnded = true;
    st->cv.notify_all();
  });
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

void Server::stop() {
  if (!st_) return;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopping) return;
    st_->stopping = true;
    // The close functions are copied and called after the lock is released, so they stay valid
    // when a connection leaves the table meanwhile.
    for (auto& [id, e] : st_->conns) closers.push_back(e.close);
  }
  // Closing runs on the accept loop's strand, so it cannot race the loop; it also aborts a pending
  // accept, which wakes the loop to end.
  asio::post(st_->acceptStrand, [st = st_] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
  // Lets handlers that watch their request's context give up early, since the wait below includes
  // them.
  st_->ctx->cancel("the server is stopping");
  for (auto& c : closers) c();
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->conns.empty() && st_->acceptEnded && st_->refusing == 0; });
}

Server::~Server() { stop(); }

std::string Server::addr() const { return st_->addr; }

std::size_t Server::connections() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

Status serve(ContextPtr ctx, Listener listener, Mux routes, ServerOptions opts) {
  asio::io_context ioc;
  // Keeps run() from returning while there is nothing to do, such as before the server is started.
  auto work = asio::make_work_guard(ioc);
  std::thread io([&ioc] { ioc.run(); });
  auto server =
      Server::start(ioc.get_executor(), std::move(listener), std::move(routes), std::move(opts));
  // The sleep is repeated until the context is cancelled, so an hour passing does not end the
  // server. stop() must finish before the io_context is stopped, because the coroutines it waits
  // for run there.
  if (server) {
    while (!ctx->cancelled()) ctx->sleepFor(std::chrono::hours(1));
    (*server)->stop();
    server->reset();
  }
  work.reset();
  ioc.stop();
  io.join();
  if (!server) return std::move(server).error();
  return {};
}

Status serve(ContextPtr ctx, Listener listener, Handler handler) {
  Mux all;
  // The trailing-slash rule makes "/" a prefix of every path that starts with a slash, so the one
  // handler gets them all.
  all.handle("/", std::move(handler));
  return serve(std::move(ctx), std::move(listener), std::move(all));
}

}  // namespace zv::http
