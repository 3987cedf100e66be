/*
 * Dials and accepts TCP connections and passes each connected socket, wrapped in a TcpPipe, to
 * upgradePipe(), which secures and multiplexes it. A dial runs on a strand of its own, resolves
 * DNS names, tries the addresses in order and upgrades the first that connects. listen() binds an
 * acceptor and spawns a loop on the acceptor's strand; the loop takes a slot for the remote IP and
 * spawns the upgrade on another strand. Dials also read the list of listeners, which a mutex
 * guards, to find a local port to leave from.
 */
#include "libp2p/transport/tcp_transport.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <map>
#include <mutex>

#include "libp2p/multiaddr/dns.h"
#include "libp2p/net/run_on.h"
#include "libp2p/transport/address_slots.h"
#include "libp2p/transport/upgrade.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace ma = multiaddr;

// An end of stream, a reset, a broken pipe and an aborted operation become kClosed; the rest, such
// as a refused connect, become kIo. A pending operation gets operation_aborted when this side
// closes the socket, so a local close reads as kClosed too.
zv::Error ioError(const boost::system::error_code& ec, std::string_view what) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::operation_aborted) {
    return zv::makeError(zv::Errc::kClosed, std::string(what) + ": " + ec.message());
  }
  return zv::makeError(zv::Errc::kIo, std::string(what) + ": " + ec.message());
}

class TcpPipe final : public Pipe {
 public:
  explicit TcpPipe(tcp::socket s) : sock_(std::move(s)) {}

  Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    // End of stream is an ordinary result in the Pipe contract, so it must be caught before
    // ioError() turns it into kClosed.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return ioError(ec, "read");
    co_return n;
  }

  Task<zv::Status> write(BytesView data) override {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ioError(ec, "write");
    co_return zv::okStatus();
  }

  void close() override {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
};

zv::Result<Multiaddr> toMultiaddr(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 peer seen through an IPv6 socket is reported as IPv4: ::ffff:a.b.c.d on port 4001
  // gives /ip4/a.b.c.d/tcp/4001.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return Multiaddr::fromIpPort(addr.to_string(), "tcp", ep.port());
}

// The IP endpoint of /ip4|ip6/A/tcp/P (after DNS resolution); ignores a trailing /p2p.
zv::Result<tcp::endpoint> toEndpoint(const Multiaddr& a) {
  auto comps = a.components();
  if (comps.size() < 2 || comps[1].code() != ma::kTcp) {
    return zv::makeError(zv::Errc::kInvalid, "not a tcp address: " + a.toString());
  }
  boost::system::error_code ec;
  // Parses numeric addresses only: a name in a /dns component fails here with kInvalid, which is
  // why dialOn() resolves names first.
  auto ip = asio::ip::make_address(comps[0].valueText(), ec);
  if (ec) return zv::makeError(zv::Errc::kInvalid, "bad ip address in " + a.toString());
  auto port = std::stoul(comps[1].valueText());
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

// Must run before bind(), when the kernel looks at these options. Errors are ignored, since a dial
// can do without port reuse.
void setReuse(tcp::socket& s, bool reusePort) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (reusePort) {
    int one = 1;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
}

class TcpTransport final : public Transport, public std::enable_shared_from_this<TcpTransport> {
 public:
  TcpTransport(TransportContext ctx, TcpTransportOptions o) : ctx_(std::move(ctx)), opts_(o) {}
  ~TcpTransport() override { close(); }

  std::string_view name() const override { return "tcp"; }
  bool canDial(const Multiaddr& a) const override { return isTcpAddr(a); }
  bool canListen(const Multiaddr& a) const override {
    return isTcpAddr(a) && (a.hasProtocol(ma::kIp4) || a.hasProtocol(ma::kIp6));
  }

  Task<zv::Result<ConnectionPtr>> dial(const Multiaddr& addr, DialOptions o) override {
    // The new strand runs the dial, its timer and its posted cancel one at a time, so the flags
    // they share need no lock. `self` keeps the transport alive until the dial ends.
    auto strand = asio::make_strand(ctx_.executor);
    auto self = shared_from_this();
    auto task = dialOn(std::move(self), addr, std::move(o));
    co_return co_await detail::runOn(strand, std::move(task));
  }

  zv::Result<Multiaddr> listen(const Multiaddr& addr, ConnectionAcceptor accept) override;

  std::vector<Multiaddr> listenAddrs() const override {
    std::lock_guard lk(mu_);
    std::vector<Multiaddr> out;
    for (auto& l : listeners_) out.push_back(l->addr);
    return out;
  }

  void close() override {
    std::vector<std::shared_ptr<Listener>> ls;
    {
      std::lock_guard lk(mu_);
      ls.swap(listeners_);
    }
    for (auto& l : ls) {
      // acceptLoop() uses the acceptor on this strand, and an acceptor is not thread-safe, so the
      // close is posted there. The pending accept then ends with operation_aborted and the loop
      // returns.
      asio::post(l->acceptor.get_executor(), [l] {
        boost::system::error_code ec;
        l->acceptor.close(ec);
      });
    }
  }

 private:
  struct Listener {
    explicit Listener(asio::any_io_executor ex) : acceptor(asio::make_strand(ex)) {}
    tcp::acceptor acceptor;
    Multiaddr addr;
    tcp::endpoint endpoint;
  };

  static Task<zv::Result<ConnectionPtr>> dialOn(std::shared_ptr<TcpTransport> self, Multiaddr addr,
                                                DialOptions o);
  static Task<void> acceptLoop(std::shared_ptr<TcpTransport> self, std::shared_ptr<Listener> l,
                               ConnectionAcceptor accept);
  static Task<void> upgradeInbound(std::shared_ptr<TcpTransport> self, tcp::socket sock,
                                   std::string ip, ConnectionAcceptor accept);

  // The port we listen on for this address family, to dial from it.
  std::optional<tcp::endpoint> reuseEndpoint(bool v6) const {
    std::lock_guard lk(mu_);
    for (auto& l : listeners_) {
      if (l->endpoint.address().is_v6() == v6) {
        // The wildcard address leaves the source address to the kernel's routing. With an IPv4
        // listener on port 4001, an IPv4 dial leaves from port 4001; the first listener of the
        // family wins.
        return tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                : asio::ip::address(asio::ip::address_v4::any()),
                             l->endpoint.port());
      }
    }
    return std::nullopt;
  }

  const TransportContext ctx_;
  // Must stay declared before slots_, whose initializer reads the limits from it.
  const TcpTransportOptions opts_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;                         // guarded by mu_
  AddressSlots slots_{opts_.maxPendingInbound, opts_.maxPendingPerAddress};  // upgrades under way
};

Task<zv::Result<ConnectionPtr>> TcpTransport::dialOn(std::shared_ptr<TcpTransport> self,
                                                     Multiaddr addr, DialOptions o) {
  auto ex = co_await asio::this_coro::executor;
  // A peer named in the address becomes the expected peer, so the /p2p part can be dropped from
  // the target below.
  if (auto st = takePeerOfAddr(addr, addr.peerId(), o); !st) co_return std::move(st).error();
  auto target = addr.withoutPeerId();
  std::vector<Multiaddr> resolved{target};
  if (target.hasProtocol(ma::kDns) || target.hasProtocol(ma::kDns4) ||
      target.hasProtocol(ma::kDns6)) {
    // getaddrinfo blocks; run it on a plain thread.
    auto resolve = [](Multiaddr t) -> Task<zv::Result<std::vector<Multiaddr>>> {
      co_return ma::resolveDns(t);
    }(target);
    auto r = co_await detail::runOn(asio::make_strand(ex), std::move(resolve));
    if (!r) co_return zv::wrap(std::move(r).error(), "dial " + addr.toString());
    resolved = std::move(*r);
  }

  // The cancel signal closes the socket being connected. Its callback may run on any thread,
  // so it only posts to this strand; `stop` is set only while the socket is alive.
  struct Abort {
    bool cancelled = false;
    std::function<void()> stop;
  };
  auto abort = std::make_shared<Abort>();
  zv::Context::Registration reg;
  if (o.cancel) {
    reg = o.cancel->onCancel([abort, ex] {
      asio::post(ex, [abort] {
        abort->cancelled = true;
        if (abort->stop) abort->stop();
      });
    });
  }
  auto cancelled = [&](const Multiaddr& a) {
    return zv::makeError(zv::Errc::kCancelled, "dial " + a.toString() + ": cancelled");
  };

  zv::Error last = zv::makeError(zv::Errc::kNotFound, "no address");
  // Addresses are tried one after another. A bad address, a socket error or a failed connect moves
  // on to the next; a cancel, a timeout or a failed upgrade ends the dial.
  for (auto& a : resolved) {
    if (abort->cancelled) co_return cancelled(a);
    auto ep = toEndpoint(a);
    if (!ep) {
      last = std::move(ep).error();
      continue;
    }
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(ep->protocol(), ec);
    if (ec) {
      last = ioError(ec, "socket");
      continue;
    }
    if (self->opts_.reusePort) {
      setReuse(sock, true);
      if (auto from = self->reuseEndpoint(ep->address().is_v6())) {
        sock.bind(*from, ec);
        if (ec) {
          // Port reuse is best effort: a fresh port still reaches the peer.
          sock = tcp::socket(ex);
          sock.open(ep->protocol(), ec);
        }
      }
    }
    asio::steady_timer timer(ex);
    bool timedOut = false;
    // The deadline is a point in time shared by all addresses: if 10 seconds are allowed and the
    // first address is refused after 4, the second has 6 left. Closing the socket is what makes
    // the waiting connect return.
    if (o.deadline != kNoDeadline) {
      timer.expires_at(o.deadline);
      timer.async_wait([&](boost::system::error_code e) {
        if (!e) {
          timedOut = true;
          boost::system::error_code ignored;
          sock.close(ignored);
        }
      });
    }
    abort->stop = [&sock] {
      boost::system::error_code ignored;
      sock.close(ignored);
    };
    auto [cec] = co_await sock.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    // `stop` refers to the local socket, which is moved or destroyed below, so it is cleared at
    // once. A cancel during the upgrade is handled by upgradePipe().
    abort->stop = nullptr;
    timer.cancel();
    // The flags are tested before `cec`: a socket closed by the cancel or the timer makes the
    // connect fail with operation_aborted, which would be reported as a plain closed connection.
    if (abort->cancelled) co_return cancelled(a);
    if (timedOut) {
      last = zv::makeError(zv::Errc::kTimeout, "dial " + a.toString() + ": timed out");
      break;
    }
    if (cec) {
      last = ioError(cec, "dial " + a.toString());
      continue;
    }
    // Turns off Nagle's algorithm, so small handshake and muxer frames are not held back until
    // earlier data is acknowledged.
    sock.set_option(tcp::no_delay(true), ec);
    auto local = toMultiaddr(sock.local_endpoint(ec));
    auto up = dialedUpgrade(self->ctx_, self->opts_.muxer, o, local ? *local : Multiaddr(), a);
    up.transport = self->name();
    std::unique_ptr<Pipe> pipe = std::make_unique<TcpPipe>(std::move(sock));
    auto conn = co_await upgradePipe(std::move(pipe), std::move(up));
    if (!conn) co_return zv::wrap(std::move(conn).error(), "dial " + a.toString());
    co_return conn;
  }
  co_return last;
}

zv::Result<Multiaddr> TcpTransport::listen(const Multiaddr& addr, ConnectionAcceptor accept) {
  auto ep = toEndpoint(addr);
  if (!ep) return std::move(ep).error();
  auto l = std::make_shared<Listener>(ctx_.executor);
  boost::system::error_code ec;
  l->acceptor.open(ep->protocol(), ec);
  if (ec) return ioError(ec, "listen " + addr.toString());
  {
    int one = 1;
    l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (opts_.reusePort)
      ::setsockopt(l->acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Restricts an IPv6 socket to IPv6, so that an IPv4 listener can use the same port beside it.
    if (ep->address().is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
  }
  l->acceptor.bind(*ep, ec);
  if (ec) return ioError(ec, "listen " + addr.toString());
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ioError(ec, "listen " + addr.toString());
  // Asks the socket for its endpoint, since the request may name port 0 and the kernel then picks
  // one. The returned address and reuseEndpoint() need the real port.
  l->endpoint = l->acceptor.local_endpoint(ec);
  auto bound = toMultiaddr(l->endpoint);
  if (!bound) return std::move(bound).error();
  l->addr = *bound;
  {
    std::lock_guard lk(mu_);
    listeners_.push_back(l);
  }
  // The loop shares the acceptor's strand with the handler posted by close(), and it holds the
  // transport, so the transport lives until the loop ends.
  asio::co_spawn(l->acceptor.get_executor(), acceptLoop(shared_from_this(), l, std::move(accept)),
                 asio::detached);
  return l->addr;
}

Task<void> TcpTransport::acceptLoop(std::shared_ptr<TcpTransport> self, std::shared_ptr<Listener> l,
                                    ConnectionAcceptor accept) {
  for (;;) {
    auto [ec, sock] =
        co_await l->acceptor.async_accept(self->ctx_.executor, asio::as_tuple(asio::use_awaitable));
    // The is_open() test also ends the loop when the acceptor was closed during the pause below,
    // where no accept was pending to be aborted.
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code rec;
    const auto remote = sock.remote_endpoint(rec);
    if (rec) continue;  // gone already
    std::string ip = remote.address().to_string();
    // From here the slot belongs to upgradeInbound(), whose Slot object gives it back. With the
    // default limits, a ninth upgrade from one IP is refused while eight are under way.
    if (!self->slots_.take(ip)) continue;  // drops sock
    asio::co_spawn(asio::make_strand(self->ctx_.executor),
                   upgradeInbound(self, std::move(sock), std::move(ip), accept), asio::detached);
  }
}

Task<void> TcpTransport::upgradeInbound(std::shared_ptr<TcpTransport> self, tcp::socket sock,
                                        std::string ip, ConnectionAcceptor accept) {
  // Gives the slot back when the coroutine ends, on success and on failure. Its references point
  // to the coroutine's parameters, which outlive its locals. The slot is still held while accept()
  // runs.
  struct Slot {
    TcpTransport& t;
    const std::string& ip;
    ~Slot() { t.slots_.give(ip); }
  } slot{*self, ip};
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto local = toMultiaddr(sock.local_endpoint(ec));
  auto remote = toMultiaddr(sock.remote_endpoint(ec));
  auto up = acceptedUpgrade(self->ctx_, self->opts_.muxer, self->opts_.handshakeTimeout,
                            local ? *local : Multiaddr(), remote ? *remote : Multiaddr());
  up.transport = self->name();
  std::unique_ptr<Pipe> pipe = std::make_unique<TcpPipe>(std::move(sock));
  auto conn = co_await upgradePipe(std::move(pipe), std::move(up));
  // A failed inbound upgrade ends here without a report; upgradePipe() has already closed its
  // pipe.
  if (conn) accept(std::move(*conn));
}

}  // namespace

bool isTcpAddr(const Multiaddr& a) {
  auto comps = a.components();
  if (comps.empty()) return false;
  auto first = comps[0].code();
  if (first != ma::kIp4 && first != ma::kIp6 && first != ma::kDns && first != ma::kDns4 &&
      first != ma::kDns6) {
    return false;
  }
  if (comps.size() < 2 || comps[1].code() != ma::kTcp) return false;
  return comps.size() == 2 || (comps.size() == 3 && comps[2].code() == ma::kP2p);
}

// The transport must be owned by a shared_ptr, since dial() and listen() call shared_from_this().
std::shared_ptr<Transport> makeTcpTransport(TransportContext ctx, TcpTransportOptions opts) {
  return std::make_shared<TcpTransport>(std::move(ctx), opts);
}

}  // namespace libp2p
