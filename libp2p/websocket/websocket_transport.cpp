/*
 * Dials and accepts libp2p connections whose byte pipe is a WebSocket. An address is first parsed
 * into host, TLS flag, server name and peer; outbound it is then resolved and dialed, inbound it
 * is bound and served by an accept loop. Either way the finished WebSocket is wrapped as a pipe
 * and handed to upgradePipe, which yields the connection. Each dial and each listener gets its own
 * strand, on which its WebSockets live. The coroutines hold a shared pointer to the transport, so
 * it outlives them.
 */
#include "libp2p/websocket/websocket_transport.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "libp2p/multiaddr/dns.h"
#include "libp2p/multiaddr/protocols.h"
#include "libp2p/net/run_on.h"
#include "libp2p/transport/address_slots.h"
#include "libp2p/transport/upgrade.h"
#include "libp2p/websocket/ws_transport.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
namespace ma = multiaddr;
using Strand = asio::strand<asio::any_io_executor>;

// A WebSocket as the pipe under Noise. The Beast stream lives on its own strand; every
// operation hops there, so the connection's strand may call from wherever it runs. Each
// pending read or write holds the stream, so close() (which aborts it on the strand) and the
// pipe's destruction leave it alive until the last operation has ended.
class WsPipe final : public Pipe {
 public:
  WsPipe(Strand strand, std::unique_ptr<websocket::WsStream> ws)
      : strand_(std::move(strand)), ws_(std::move(ws)) {}
  ~WsPipe() override { close(); }

  Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    // The stream and buffer are parameters, not captures: the coroutine frame keeps its own
    // copies, while the closure is a temporary that is gone before the body runs on the strand.
    auto op = [](std::shared_ptr<websocket::WsStream> ws,
                 std::span<std::uint8_t> b) -> Task<zv::Result<std::size_t>> {
      co_return co_await ws->readSome(std::as_writable_bytes(b));
    }(ws_, buf);
    auto r = co_await detail::runOn(strand_, std::move(op));
    // Zero bytes is how the pipe reports the end of the stream, so an orderly close is not an
    // error for the layers above.
    if (!r && r.error().kind == zv::Errc::kClosed) co_return std::size_t{0};  // peer's close frame
    co_return r;
  }

  Task<zv::Status> write(BytesView data) override {
    auto op = [](std::shared_ptr<websocket::WsStream> ws, BytesView d) -> Task<zv::Status> {
      co_return co_await ws->write(std::as_bytes(d));
    }(ws_, data);
    co_return co_await detail::runOn(strand_, std::move(op));
  }

  void close() override {
    // Only the first call posts the abort; the destructor calls close() again and returns here.
    if (closed_.exchange(true)) return;
    // The socket must be touched on its strand, so the abort is posted, and the captured pointer
    // keeps the stream until it has run.
    asio::post(strand_, [ws = ws_] { ws->abort(); });
  }

 private:
  Strand strand_;
  const std::shared_ptr<websocket::WsStream> ws_;
  std::atomic<bool> closed_{false};
};

std::string hostText(const Multiaddr& host) {
  auto c = host.components();
  return c.empty() ? "" : c[0].valueText();
}

// Without a tcp part this gives 0. A listener passes 0 on to let the system choose a port.
uint16_t portOf(const Multiaddr& host) {
  auto p = host.valueFor(ma::kTcp);
  return p ? static_cast<uint16_t>(std::stoul(*p)) : 0;
}

zv::Result<Multiaddr> toAddr(const websocket::Endpoint& ep, bool tls) {
  auto base = Multiaddr::fromIpPort(ep.host, "tcp", ep.port);
  if (!base) return base;
  auto tail = Multiaddr::parse(tls ? "/tls/ws" : "/ws");
  return base->encapsulate(*tail);
}

class WebSocketTransport final : public Transport,
                                 public std::enable_shared_from_this<WebSocketTransport> {
 public:
  WebSocketTransport(TransportContext ctx, WebSocketTransportOptions o)
      : ctx_(std::move(ctx)), opts_(std::move(o)) {}
  ~WebSocketTransport() override { close(); }

  std::string_view name() const override { return "websocket"; }
  bool canDial(const Multiaddr& a) const override { return isWsAddr(a); }
  // Binding needs a numeric address, so DNS hosts are refused, and a listen address must not name
  // a peer.
  bool canListen(const Multiaddr& a) const override {
    auto w = parseWsAddr(a);
    return w && (w->host.hasProtocol(ma::kIp4) || w->host.hasProtocol(ma::kIp6)) && !w->peer;
  }

  Task<zv::Result<ConnectionPtr>> dial(const Multiaddr& addr, DialOptions o) override {
    auto strand = asio::make_strand(ctx_.executor);
    co_return co_await detail::runOn(strand,
                                     dialOn(shared_from_this(), strand, addr, std::move(o)));
  }

  zv::Result<Multiaddr> listen(const Multiaddr& addr, ConnectionAcceptor accept) override {
    auto w = parseWsAddr(addr);
    if (!w) return w.error();
    auto strand = asio::make_strand(ctx_.executor);
    websocket::ListenOptions lo;
    lo.handshakeTimeout = opts_.handshakeTimeout;
    lo.reusePort = opts_.reusePort;
    if (w->tls) {
      if (!opts_.certificate) {
        auto id = websocket::makeSelfSignedLocalhost();
        if (!id) return zv::wrap(id.error(), "listen " + addr.toString());
        std::lock_guard lk(mu_);
        // The first identity stored is kept, so listeners without a configured certificate all
        // serve the same one, even when two listen calls race.
        if (!cert_) cert_ = *id;
        lo.tls = *cert_;
      } else {
        lo.tls = opts_.certificate;
      }
    }
    auto l = websocket::WsListener::listen(strand, {hostText(w->host), portOf(w->host)}, lo);
    if (!l) return zv::wrap(l.error(), "listen " + addr.toString());
    // Built from the endpoint really bound, so a request for port 0 is reported with the port the
    // system assigned.
    auto bound = toAddr((*l)->endpoint(), w->tls);
    if (!bound) return bound.error();
    // Shared between listeners_ and the accept loop: close() can drop the list while the loop
    // still waits on the listener.
    auto entry = std::make_shared<Listening>(Listening{std::move(*l), *bound});
    {
      std::lock_guard lk(mu_);
      listeners_.push_back(entry);
    }
    asio::co_spawn(strand, acceptLoop(shared_from_this(), strand, entry, std::move(accept)),
                   asio::detached);
    return *bound;
  }

  std::vector<Multiaddr> listenAddrs() const override {
    std::lock_guard lk(mu_);
    std::vector<Multiaddr> out;
    for (auto& l : listeners_) out.push_back(l->addr);
    return out;
  }

  void close() override {
    // The list is emptied under the lock but the listeners are closed outside it. A second call
    // finds nothing left to close.
    std::vector<std::shared_ptr<Listening>> ls;
    {
      std::lock_guard lk(mu_);
      ls.swap(listeners_);
    }
    for (auto& l : ls) l->listener->close();
  }

 private:
  struct Listening {
    std::unique_ptr<websocket::WsListener> listener;
    Multiaddr addr;
  };

  static Task<zv::Result<ConnectionPtr>> dialOn(std::shared_ptr<WebSocketTransport> self,
                                                Strand strand, Multiaddr addr, DialOptions o) {
    auto w = parseWsAddr(addr);
    if (!w) co_return w.error();
    // Must come before the upgrade parameters are built, since it may set the expected peer in o.
    if (auto st = takePeerOfAddr(addr, w->peer, o); !st) co_return std::move(st).error();
    std::vector<Multiaddr> resolved{w->host};
    if (w->host.hasProtocol(ma::kDns) || w->host.hasProtocol(ma::kDns4) ||
        w->host.hasProtocol(ma::kDns6)) {
      auto r = ma::resolveDns(w->host);
      if (!r) co_return zv::wrap(r.error(), "dial " + addr.toString());
      resolved = std::move(*r);
    }
    // Returned as it stands only if resolving gave no addresses; otherwise each failed dial
    // replaces it.
    zv::Error last = zv::makeError(zv::Errc::kNotFound, "dial " + addr.toString() + ": no address");
    for (auto& h : resolved) {
      websocket::DialOptions wo;
      wo.tls = w->tls;
      // Taken from the address as given, not from the resolved h, so the certificate is checked
      // against the DNS name although the connection goes to an IP address.
      wo.serverName = w->sni;
      wo.verifyCertificate = self->opts_.verifyCertificates;
      wo.trustedRootPem = self->opts_.trustedRootPem;
      // The time left is worked out anew for each address, as earlier attempts used some of it. A
      // deadline 5 ms in the past gives -5 ms, which is raised to 1 ms so that the timeout stays
      // positive.
      if (o.deadline != kNoDeadline)
        wo.timeout = std::max(
            std::chrono::milliseconds(1),
            std::chrono::duration_cast<std::chrono::milliseconds>(o.deadline - Clock::now()));
      // (named, not braced: GCC 12 destroys braced temporaries of a co_await expression badly)
      const websocket::Endpoint to{hostText(h), portOf(h)};
      auto ws = co_await websocket::dial(to, wo);
      // A failure up to here moves on to the next address. Once a WebSocket is open, a failed
      // libp2p upgrade ends the whole dial instead.
      if (!ws) {
        last = zv::wrap(ws.error(), "dial " + addr.toString());
        continue;
      }
      auto up = dialedUpgrade(self->ctx_, self->opts_.muxer, o,
                              toAddr((*ws)->localEndpoint(), w->tls).valueOr(Multiaddr()),
                              addr.withoutPeerId());
      up.transport = self->name();
      auto conn =
          co_await upgradePipe(std::make_unique<WsPipe>(strand, std::move(*ws)), std::move(up));
      if (!conn) co_return zv::wrap(conn.error(), "dial " + addr.toString());
      co_return conn;
    }
    co_return last;
  }

  static Task<void> acceptLoop(std::shared_ptr<WebSocketTransport> self, Strand strand,
                               std::shared_ptr<Listening> l, ConnectionAcceptor accept) {
    for (;;) {
      auto ws = co_await l->listener->accept();
      if (!ws) co_return;  // closed
      std::string ip = (*ws)->remoteEndpoint().host;
      // These slots limit libp2p upgrades still in progress, separately from the listener's own
      // limit on TLS and HTTP handshakes.
      if (!self->slots_.take(ip)) continue;  // drops the connection
      asio::co_spawn(strand, upgradeInbound(self, strand, std::move(*ws), std::move(ip), accept),
                     asio::detached);
    }
  }

  static Task<void> upgradeInbound(std::shared_ptr<WebSocketTransport> self, Strand strand,
                                   std::unique_ptr<websocket::WsStream> ws, std::string ip,
                                   ConnectionAcceptor accept) {
    // The endpoints are read here because ws is moved into the pipe below.
    auto up = acceptedUpgrade(self->ctx_, self->opts_.muxer, self->opts_.handshakeTimeout,
                              toAddr(ws->localEndpoint(), ws->secure()).valueOr(Multiaddr()),
                              toAddr(ws->remoteEndpoint(), ws->secure()).valueOr(Multiaddr()));
    up.transport = self->name();
    auto conn =
        co_await upgradePipe(std::make_unique<WsPipe>(strand, std::move(ws)), std::move(up));
    // Given back on success and failure alike, and before the connection is handed over, so
    // established connections do not count against the limit.
    self->slots_.give(ip);
    if (conn) accept(std::move(*conn));
  }

  const TransportContext ctx_;
  const WebSocketTransportOptions opts_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Listening>> listeners_;  // guarded by mu_
  std::optional<websocket::TlsIdentity> cert_;         // guarded by mu_; made once
  AddressSlots slots_{256, 8};  // inbound libp2p upgrades, in all and from one IP address
};

}  // namespace

zv::Result<WsAddr> parseWsAddr(const Multiaddr& a) {
  auto bad = [&] {
    return zv::makeError(zv::Errc::kInvalid, "not a websocket address: " + a.toString());
  };
  auto c = a.components();
  // The shortest form is host, tcp and ws. This check also makes c[2] valid below.
  if (c.size() < 3) return bad();
  auto first = c[0].code();
  if (first != ma::kIp4 && first != ma::kIp6 && first != ma::kDns && first != ma::kDns4 &&
      first != ma::kDns6)
    return bad();
  if (c[1].code() != ma::kTcp) return bad();
  WsAddr w;
  w.host = *Multiaddr::fromComponent(c[0].code(), c[0].valueText());
  w.host = w.host.encapsulate(*Multiaddr::fromComponent(ma::kTcp, c[1].valueText()));
  // The DNS name is the default server name; an explicit sni part replaces it below.
  if (first == ma::kDns || first == ma::kDns4 || first == ma::kDns6) w.sni = c[0].valueText();
  std::size_t i = 2;
  if (c[i].code() == ma::kWss) {
    w.tls = true;
    ++i;
  } else if (c[i].code() == ma::kTls) {
    w.tls = true;
    ++i;
    if (i < c.size() && c[i].code() == ma::kSni) w.sni = c[i++].valueText();
    if (i >= c.size() || c[i].code() != ma::kWs) return bad();
    ++i;
  } else if (c[i].code() == ma::kWs) {
    ++i;
  } else {
    return bad();
  }
  if (i < c.size() && c[i].code() == ma::kP2p) {
    w.peer = a.peerId();
    ++i;
  }
  // Anything left over makes the address something else, such as a relayed one with p2p-circuit
  // after the peer.
  if (i != c.size()) return bad();
  return w;
}

bool isWsAddr(const Multiaddr& a) { return parseWsAddr(a).ok(); }

std::shared_ptr<Transport> makeWebSocketTransport(TransportContext ctx,
                                                  WebSocketTransportOptions opts) {
  return std::make_shared<WebSocketTransport>(std::move(ctx), std::move(opts));
}

}  // namespace libp2p
