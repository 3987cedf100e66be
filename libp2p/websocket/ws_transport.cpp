// Beast WebSocket over Asio TCP, optionally inside OpenSSL TLS.
#include "libp2p/websocket/ws_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "libp2p/transport/address_slots.h"

namespace libp2p::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using zv::Errc;

// Completions give back their error code as a value to test, rather than throwing it into the
// coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Maps an error code to the kind that callers act on. Single codes are tested before whole
// categories: closed and message_too_big also belong to the WebSocket category and would otherwise
// come out as kProtocol. What matches nothing stays kIo.
zv::Error netError(const error_code& ec, std::string_view what) {
  Errc kind = Errc::kIo;
  if (ec == asio::error::operation_aborted)
    kind = Errc::kCancelled;
  else if (ec == beast::error::timeout)
    kind = Errc::kTimeout;
  else if (ec == bws::error::closed || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == ssl::error::stream_truncated)
    kind = Errc::kClosed;
  else if (ec == bws::error::message_too_big || ec == bws::error::buffer_overflow)
    kind = Errc::kTooLarge;
  else if (ec.category() == bws::make_error_code(bws::error::closed).category() ||
           ec.category() ==
               beast::http::make_error_code(beast::http::error::end_of_stream).category())
    kind = Errc::kProtocol;
  return zv::makeError(kind, std::string(what) + ": " + ec.message());
}

Endpoint toEndpoint(const tcp::endpoint& ep) { return {ep.address().to_string(), ep.port()}; }

// One implementation for both layer stacks, plain and TLS. The caller runs the connect and
// handshake steps through ws(), then calls ready(), and only then uses it as a WsStream.
template <class Ws>
class StreamImpl final : public WsStream {
 public:
  template <class... A>
  explicit StreamImpl(bool secure, std::shared_ptr<ssl::context> ctx, A&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<A>(args)...), secure_(secure) {}

  Ws& ws() { return ws_; }
  // Reaches the TCP socket beneath either stack, so closing needs no case for TLS.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  // Data-phase settings, after the opening handshake.
  void ready(std::chrono::milliseconds closeTimeout) {
    ws_.binary(true);
    // Each write goes out as one frame instead of being split at the buffer size.
    ws_.auto_fragment(false);
    // A client masks what it sends through this buffer; Beast's 4 KiB default costs a
    // system call per 4 KiB.
    ws_.write_buffer_bytes(64 * 1024);
    // A longer message makes the read fail, which netError reports as kTooLarge.
    ws_.read_message_max(kMaxMessage);
    bws::stream_base::timeout t{};
    t.handshake_timeout = closeTimeout;  // also bounds the closing handshake
    // A quiet connection is not dropped from here; there is neither an idle limit nor a ping.
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    error_code ec;
    // Kept as copies because the socket can no longer be asked once it is closed. If the query
    // fails, the stored endpoint is the unspecified address with port 0.
    local_ = toEndpoint(socket().local_endpoint(ec));
    remote_ = toEndpoint(socket().remote_endpoint(ec));
  }

  asio::awaitable<zv::Result<std::size_t>> readSome(std::span<std::byte> out) override {
    // Refused at once, because the loop below returns success only with at least one byte.
    if (out.empty()) co_return zv::makeError(Errc::kInvalid, "websocket read: empty buffer");
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
      if (ec) co_return netError(ec, "websocket read");
      // The text flag is known only once a frame has been read, so the check follows the read. The
      // connection is dropped as well, since the peer is not speaking the expected protocol.
      if (ws_.got_text()) {
        abort();
        co_return zv::makeError(Errc::kProtocol,
                                "websocket read: text message on a binary connection");
      }
      // An empty message yields 0 bytes. It is skipped, because a reader such as the libp2p pipe
      // takes 0 as the end of the stream.
      if (n > 0) co_return n;
    }
  }

  // Sends the whole span as one binary message. The bytes are not copied here, so the caller must
  // keep them alive until this completes.
  asio::awaitable<zv::Status> write(std::span<const std::byte> data) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return netError(ec, "websocket write");
    co_return zv::okStatus();
  }

  asio::awaitable<void> close() override {
    // The closing handshake runs only on an open WebSocket and its result is ignored: the socket
    // is closed next in any case. The handshake timeout set in ready() limits the wait for the
    // peer.
    if (ws_.is_open()) co_await ws_.async_close(bws::close_code::normal, kTuple);
    abort();
  }

  // Closes the socket without a closing handshake, so pending reads and writes end with an error.
  // It must run where the stream's other operations run. Errors are ignored because the socket may
  // be closed already.
  void abort() override {
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  Endpoint localEndpoint() const override { return local_; }
  Endpoint remoteEndpoint() const override { return remote_; }
  bool secure() const override { return secure_; }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the TLS stream that refers to it
  // Must stay declared after ctx_: members are destroyed in reverse order, so the stream goes
  // before its context.
  Ws ws_;
  const bool secure_;
  Endpoint local_, remote_;
};

using PlainWs = bws::stream<beast::tcp_stream>;
using TlsWs = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Accepts numeric addresses only. A host name gives kInvalid, so names must be resolved before
// this layer is called.
zv::Result<tcp::endpoint> parseEndpoint(const Endpoint& e) {
  error_code ec;
  auto addr = asio::ip::make_address(e.host, ec);
  if (ec) return zv::makeError(Errc::kInvalid, "websocket: bad address " + e.host);
  return tcp::endpoint(addr, e.port);
}

// Lets a dial leave from a port that another socket, such as a listener, is using. Both options
// have to be set before bind to take effect.
void setReusePort(tcp::socket& s, error_code& ec) {
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
}

template <class Impl>
asio::awaitable<zv::Status> connectTcp(Impl& impl, const tcp::endpoint& ep, const DialOptions& o) {
  auto& lowest = beast::get_lowest_layer(impl.ws());
  // A fixed local port needs the socket opened and bound by hand before connecting; otherwise
  // async_connect opens it and the system picks the port. The bind uses the wildcard address of
  // the target's family, as an IPv4 socket cannot bind an IPv6 address.
  if (o.localPort != 0) {
    error_code ec;
    lowest.socket().open(ep.protocol(), ec);
    if (!ec) setReusePort(lowest.socket(), ec);
    if (!ec)
      lowest.socket().bind(
          tcp::endpoint(ep.protocol() == tcp::v4() ? tcp::endpoint(tcp::v4(), o.localPort)
                                                   : tcp::endpoint(tcp::v6(), o.localPort)),
          ec);
    if (ec) co_return netError(ec, "websocket dial: bind");
  }
  // This timer keeps running after the connect, so on a TLS dial it also covers the TLS handshake.
  // upgradeClient switches it off.
  lowest.expires_after(o.timeout);
  auto [ec] = co_await lowest.async_connect(ep, kTuple);
  if (ec) co_return netError(ec, "websocket dial: connect");
  // Small frames (a chat line, a handshake step) go out at once, not after the peer's
  // delayed acknowledgement.
  error_code nodelay;
  lowest.socket().set_option(tcp::no_delay(true), nodelay);
  co_return zv::okStatus();
}

template <class Impl>
asio::awaitable<zv::Status> upgradeClient(Impl& impl, const std::string& host, uint16_t port,
                                          const DialOptions& o) {
  // The WebSocket stream has its own timeouts, and the TCP layer's timer must not run alongside
  // them. The HTTP upgrade thus gets a fresh o.timeout: with 10 s, connect and TLS share the first
  // 10 s and the upgrade has another 10 s.
  beast::get_lowest_layer(impl.ws()).expires_never();
  bws::stream_base::timeout t{};
  t.handshake_timeout = o.timeout;
  t.idle_timeout = bws::stream_base::none();
  t.keep_alive_pings = false;
  impl.ws().set_option(t);
  // The Host header carries the server name, for example relay.example:443, even when the
  // connection went to a resolved IP address.
  auto [ec] = co_await impl.ws().async_handshake(host + ":" + std::to_string(port), o.path, kTuple);
  if (ec) co_return netError(ec, "websocket dial: upgrade");
  impl.ready(o.timeout);
  co_return zv::okStatus();
}

// Tells a literal IP address from a name, because the TLS server name extension carries only DNS
// names.
bool isIpText(const std::string& s) {
  error_code ec;
  asio::ip::make_address(s, ec);
  return !ec;
}

struct DialArgs {
  Endpoint to;
  DialOptions o;
};

// Takes its arguments behind one shared pointer: GCC 12 copies aggregate coroutine
// parameters bitwise in some calls, which corrupts their strings.
asio::awaitable<zv::Result<std::unique_ptr<WsStream>>> dialImpl(std::shared_ptr<DialArgs> args) {
  const Endpoint& to = args->to;
  const DialOptions& o = args->o;
  // The stream is tied to the executor this coroutine runs on, so the caller decides where its
  // operations complete. The libp2p transport dials from a strand for that reason.
  auto ex = co_await asio::this_coro::executor;
  auto ep = parseEndpoint(to);
  if (!ep) co_return ep.error();
  // Used for the Host header, for SNI and for the certificate check. Without a server name it is
  // the address itself.
  const std::string name = o.serverName.empty() ? to.host : o.serverName;

  if (!o.tls) {
    auto impl = std::make_unique<StreamImpl<PlainWs>>(false, nullptr, ex);
    {
      auto st = co_await connectTcp(*impl, *ep, o);
      if (!st) co_return st.error();
    }
    {
      auto st = co_await upgradeClient(*impl, name, to.port, o);
      if (!st) co_return st.error();
    }
    co_return std::unique_ptr<WsStream>(std::move(impl));
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  error_code ec;
  if (o.verifyCertificate) {
    ctx->set_verify_mode(ssl::verify_peer);
    // A given root replaces the system's roots instead of adding to them.
    if (o.trustedRootPem)
      ctx->add_certificate_authority(asio::buffer(*o.trustedRootPem), ec);
    else
      ctx->set_default_verify_paths(ec);
    if (ec) co_return netError(ec, "websocket dial: trust roots");
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  // The context is passed twice: as a shared pointer that keeps it alive, and as the reference
  // from which the TLS layer is built.
  auto impl = std::make_unique<StreamImpl<TlsWs>>(true, ctx, ex, *ctx);
  auto& tls = impl->ws().next_layer();
  // Must be set before the handshake, since the name travels in the client's first message.
  if (!isIpText(name) && !SSL_set_tlsext_host_name(tls.native_handle(), name.c_str()))
    co_return zv::makeError(Errc::kInvalid, "websocket dial: bad server name " + name);
  // verify_peer checks the chain of signatures; this adds the check that the certificate was
  // issued for the name. An IP address is compared with the certificate's IP entries, not its DNS
  // ones.
  if (o.verifyCertificate) tls.set_verify_callback(ssl::host_name_verification(name));
  {
    auto st = co_await connectTcp(*impl, *ep, o);
    if (!st) co_return st.error();
  }
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return netError(hec, "websocket dial: tls handshake");
  {
    auto st = co_await upgradeClient(*impl, name, to.port, o);
    if (!st) co_return st.error();
  }
  co_return std::unique_ptr<WsStream>(std::move(impl));
}

}  // namespace

asio::awaitable<zv::Result<std::unique_ptr<WsStream>>> dial(const Endpoint& to,
                                                            const DialOptions& options) {
  // This is a plain function, not a coroutine, so the copy is made during the call. The caller's
  // references need not live until the returned awaitable is awaited.
  auto args = std::make_shared<DialArgs>(DialArgs{to, options});
  return dialImpl(args);
}

namespace {

using Channel = asio::experimental::channel<void(error_code, std::unique_ptr<WsStream>)>;

// Accepts TCP connections, runs each one's TLS and WebSocket handshakes in a coroutine of its own,
// and queues the finished streams on a channel that accept() reads. It must be owned by a shared
// pointer, and open() must succeed before start().
class ListenerImpl final : public WsListener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(asio::any_io_executor ex, ListenOptions o)
      : ex_(ex), options_(std::move(o)), acceptor_(ex), ready_(ex, options_.backlog) {}

  // Each step runs only if the ones before it succeeded, so ec holds the first failure. The
  // options come before bind, where they take effect.
  zv::Status open(const tcp::endpoint& at) {
    error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && options_.reusePort)
      acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
                           ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return netError(ec, "websocket listen");
    // Read back after binding, so port 0 has become the assigned port.
    endpoint_ = toEndpoint(acceptor_.local_endpoint(ec));
    if (options_.tls) {
      tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
      tls_->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
      // Loaded while opening, so a bad certificate or key fails the listen call and not every
      // later handshake.
      tls_->use_certificate_chain(asio::buffer(options_.tls->certPem), ec);
      if (!ec) tls_->use_private_key(asio::buffer(options_.tls->keyPem), ssl::context::pem, ec);
      if (ec) return netError(ec, "websocket listen: certificate");
    }
    return {};
  }

  void start() {
    // The closure holds a reference to this object for as long as the loop runs. The loop ends
    // only after the acceptor is closed.
    asio::co_spawn(
        ex_, [self = shared_from_this()] { return self->acceptLoop(); }, asio::detached);
  }

  asio::awaitable<zv::Result<std::unique_ptr<WsStream>>> accept() override {
    auto [ec, s] = co_await ready_.async_receive(kTuple);
    // Any failure to receive is reported as kClosed, which callers take as the signal to stop
    // accepting.
    if (ec) co_return zv::makeError(Errc::kClosed, "websocket listener closed");
    co_return std::move(s);
  }

  Endpoint endpoint() const override { return endpoint_; }
  bool secure() const override { return options_.tls.has_value(); }

  void close() override {
    error_code ec;
    // Closing the acceptor ends acceptLoop, and closing the channel wakes an accept() still
    // waiting. Both are needed.
    acceptor_.close(ec);
    ready_.close();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      // Only a closed acceptor ends the loop. Other errors concern a single connection and are
      // passed over below.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;  // a connection that failed before we took it
      const auto remote = sock.remote_endpoint(ec);
      if (ec) continue;                          // gone already
      sock.set_option(tcp::no_delay(true), ec);  // as on the dialing side
      std::string ip = remote.address().to_string();
      // Taken before any handshake work, so one address can hold only a limited number of
      // unfinished handshakes. Every successful take is matched by the give in upgrade().
      if (!slots_.take(ip)) {
        sock.close(ec);
        continue;
      }
      // Run separately, so that a slow peer does not hold up the next accept.
      asio::co_spawn(
          ex_,
          [self = shared_from_this(), s = std::move(sock), ip = std::move(ip)]() mutable {
            return self->upgrade(std::move(s), std::move(ip));
          },
          asio::detached);
    }
  }

  // The HTTP upgrade and data settings shared by plain and TLS connections. False means that the
  // peer failed the upgrade or ran out of time; the caller then drops the stream.
  template <class Impl>
  asio::awaitable<bool> upgradeServer(Impl& impl) {
    bws::stream_base::timeout t{};
    t.handshake_timeout = options_.handshakeTimeout;
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    impl.ws().set_option(t);
    auto [ec] = co_await impl.ws().async_accept(kTuple);
    if (ec) co_return false;
    impl.ready(options_.handshakeTimeout);
    co_return true;
  }

  asio::awaitable<void> upgrade(tcp::socket sock, std::string ip) {
    // Stays null if a handshake fails. The stream then goes out of scope with its socket and
    // nothing is queued.
    std::unique_ptr<WsStream> out;
    if (tls_) {
      auto impl = std::make_unique<StreamImpl<TlsWs>>(true, tls_, std::move(sock), *tls_);
      // The TCP layer's timer limits the TLS handshake and is switched off before the WebSocket's
      // own timeouts take over. Each of the two phases therefore gets the full handshakeTimeout.
      beast::get_lowest_layer(impl->ws()).expires_after(options_.handshakeTimeout);
      auto [ec] =
          co_await impl->ws().next_layer().async_handshake(ssl::stream_base::server, kTuple);
      beast::get_lowest_layer(impl->ws()).expires_never();
      if (!ec && co_await upgradeServer(*impl)) out = std::move(impl);
    } else {
      auto impl = std::make_unique<StreamImpl<PlainWs>>(false, nullptr, std::move(sock));
      if (co_await upgradeServer(*impl)) out = std::move(impl);
    }
    // Reached whether or not the handshake worked. A stream waiting in the channel no longer holds
    // a slot.
    slots_.give(ip);
    // A full backlog drops the connection rather than queueing without bound.
    if (out && ready_.is_open() && !ready_.try_send(error_code{}, std::move(out))) {
      if (out) out->abort();
    }
  }

  asio::any_io_executor ex_;
  const ListenOptions options_;
  tcp::acceptor acceptor_;
  // Finished streams waiting for accept(), at most options_.backlog of them.
  Channel ready_;
  std::shared_ptr<ssl::context> tls_;
  Endpoint endpoint_;
  // Built from options_, so it must stay declared after it.
  AddressSlots slots_{options_.maxPendingHandshakes, options_.maxPendingPerAddress};
};

// The object handed to the caller; closing it (or dropping it) stops the shared listener.
class ListenerHandle final : public WsListener {
 public:
  explicit ListenerHandle(std::shared_ptr<ListenerImpl> impl) : impl_(std::move(impl)) {}
  // The accept loop has its own reference to the implementation, so dropping this pointer alone
  // would leave it listening; the close is what ends it.
  ~ListenerHandle() override { impl_->close(); }
  asio::awaitable<zv::Result<std::unique_ptr<WsStream>>> accept() override {
    return impl_->accept();
  }
  Endpoint endpoint() const override { return impl_->endpoint(); }
  bool secure() const override { return impl_->secure(); }
  void close() override { impl_->close(); }

 private:
  std::shared_ptr<ListenerImpl> impl_;
};

}  // namespace

// The address must be numeric. The loop starts only after the socket is bound and the certificate
// loaded, so a failed call leaves nothing running.
zv::Result<std::unique_ptr<WsListener>> WsListener::listen(asio::any_io_executor ex, Endpoint at,
                                                           ListenOptions options) {
  auto ep = parseEndpoint(at);
  if (!ep) return ep.error();
  auto impl = std::make_shared<ListenerImpl>(ex, std::move(options));
  if (auto s = impl->open(*ep); !s) return s.error();
  impl->start();
  return std::unique_ptr<WsListener>(std::make_unique<ListenerHandle>(std::move(impl)));
}

}  // namespace libp2p::websocket
