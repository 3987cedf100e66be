/*
 * Provides QUIC as a host transport and finds a port number that TCP and UDP can share. Dials go
 * out through a listening endpoint where one can reach the remote, else through a dial-only
 * endpoint kept per IP version. A dial as the passive side of a hole punch sends packets to the
 * peer and waits in punches_; the acceptor set in listen offers each incoming connection to those
 * waits before passing it on. mu_ guards the shared maps and is not held across a co_await.
 */
#include "libp2p/quic/transport.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

namespace libp2p::quic {

namespace asio = boost::asio;
using zv::Errc;
using zv::makeError;
using zv::Result;

namespace {

// Ten packets 20 ms apart cover roughly the first 200 ms of a punch; the interval also sets how
// often the wait checks for a connection.
constexpr int kPunchPackets = 10;
constexpr auto kPunchInterval = std::chrono::milliseconds(20);

// A passive hole-punch: waits for the peer's incoming connection.
struct PunchWait {
  explicit PunchWait(const asio::any_io_executor& ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::mutex mu;
  ConnectionPtr conn;  // guarded by mu
  asio::steady_timer wake;
};

class QuicTransport final : public Transport, public std::enable_shared_from_this<QuicTransport> {
 public:
  QuicTransport(TransportContext ctx, Limits limits) : ctx_(std::move(ctx)), limits_(limits) {}
  ~QuicTransport() override { close(); }

  std::string_view name() const override { return "quic-v1"; }
  bool canDial(const Multiaddr& addr) const override { return isQuicAddr(addr); }
  // A peer id says whom to reach, so it belongs in a dial address but not in one to bind.
  bool canListen(const Multiaddr& addr) const override {
    return isQuicAddr(addr) && !addr.peerId();
  }

  Task<Result<ConnectionPtr>> dial(const Multiaddr& addr, DialOptions opts) override {
    auto remote = toEndpoint(addr);
    if (!remote) co_return std::move(remote).error();
    PeerId expected = opts.expectedPeer;
    // A peer id in the address fills in a missing expectation but may not contradict one the
    // caller gave.
    if (auto inAddr = addr.peerId()) {
      if (!expected.empty() && expected != *inAddr) {
        co_return makeError(Errc::kInvalid, "dial " + addr.toString() + ": address names peer " +
                                                inAddr->toBase58() + ", expected " +
                                                expected.toBase58());
      }
      expected = *inAddr;
    }
    auto ep = endpointFor(*remote);
    if (!ep) co_return zv::wrap(std::move(ep).error(), "quic dial " + addr.toString());
    // The passive side of a hole punch does not dial; it waits for the peer to connect. This needs
    // a known peer, because punches_ is keyed by peer id.
    if (opts.securityInitiator == false && !expected.empty()) {
      co_return co_await awaitPunched(*ep, *remote, expected, opts.deadline);
    }
    auto c = co_await (*ep)->dial(*remote, expected, opts.deadline);
    if (!c) co_return zv::wrap(std::move(c).error(), addr.toString());
    co_return c;
  }

  Result<Multiaddr> listen(const Multiaddr& addr, ConnectionAcceptor accept) override {
    if (!canListen(addr))
      return makeError(Errc::kInvalid, "not a quic-v1 listen address: " + addr.toString());
    auto bind = toEndpoint(addr);
    if (!bind) return std::move(bind).error();
    auto ep = Endpoint::create(ctx_.executor, *bind, ctx_.identity, limits_);
    if (!ep) return zv::wrap(std::move(ep).error(), "listen " + addr.toString());
    // The endpoint keeps the acceptor and the transport keeps the endpoint, so a strong pointer
    // here would form a cycle and the destructor would not run.
    std::weak_ptr<QuicTransport> weak = shared_from_this();
    (*ep)->setAcceptor([weak, accept = std::move(accept)](ConnectionPtr c) {
      auto self = weak.lock();
      if (!self) {
        c->close();
        return;
      }
      if (!self->deliverPunched(c)) accept(std::move(c));
    });
    // Read back from the socket, so a request for port 0 yields the port the system picked.
    Multiaddr bound = toMultiaddr((*ep)->localEndpoint());
    std::lock_guard lk(mu_);
    // close() may have run while the endpoint was being created. Adding it now would leave it
    // open, since a second close() returns at once.
    if (closed_) {
      (*ep)->close();
      return makeError(Errc::kClosed, "transport closed");
    }
    listeners_.push_back({*ep, bound});
    return bound;
  }

  std::vector<Multiaddr> listenAddrs() const override {
    std::lock_guard lk(mu_);
    std::vector<Multiaddr> out;
    for (const auto& l : listeners_) out.push_back(l.addr);
    return out;
  }

  // Moves the endpoints out under the lock and closes them after releasing it, so no endpoint code
  // runs with mu_ held. Later calls, including the destructor's, do nothing.
  void close() override {
    std::vector<EndpointPtr> eps;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& l : listeners_) eps.push_back(l.ep);
      for (auto& [v6, ep] : dialOnly_) eps.push_back(ep);
      listeners_.clear();
      dialOnly_.clear();
    }
    for (auto& ep : eps) ep->close();
  }

 private:
  struct Listener {
    EndpointPtr ep;
    Multiaddr addr;
  };

  // Takes the first listener of the remote's IP version that can reach it, so the dial leaves from
  // the listening port. The lock is held through creation, so two concurrent dials cannot each
  // make a dial-only endpoint for the same IP version.
  Result<EndpointPtr> endpointFor(const udp::endpoint& remote) {
    std::lock_guard lk(mu_);
    if (closed_) return makeError(Errc::kClosed, "transport closed");
    bool v6 = remote.address().is_v6();
    for (const auto& l : listeners_) {
      auto local = l.ep->localEndpoint();
      if (local.address().is_v6() != v6) continue;
      // A socket bound to loopback cannot reach other hosts.
      if (local.address().is_loopback() && !remote.address().is_loopback()) continue;
      return l.ep;
    }
    if (auto it = dialOnly_.find(v6); it != dialOnly_.end()) return it->second;
    udp::endpoint any(v6 ? asio::ip::address(asio::ip::address_v6::any())
                         : asio::ip::address(asio::ip::address_v4::any()),
                      0);
    auto ep = Endpoint::create(ctx_.executor, any, ctx_.identity, limits_);
    if (!ep) return std::move(ep).error();
    dialOnly_.emplace(v6, *ep);
    return *ep;
  }

  // Hands an incoming connection to a passive hole punch waiting for its peer.
  bool deliverPunched(const ConnectionPtr& c) {
    std::shared_ptr<PunchWait> w;
    {
      std::lock_guard lk(mu_);
      auto it = punches_.find(c->remotePeer());
      if (it == punches_.end()) return false;
      w = it->second;
      // One wait takes one connection; a further one from the same peer goes to the normal
      // acceptor.
      punches_.erase(it);
    }
    {
      // Taken only after mu_ is released; the two locks are never nested, so their order cannot
      // deadlock.
      std::lock_guard lk(w->mu);
      w->conn = c;
    }
    asio::post(w->wake.get_executor(), [w] { w->wake.cancel(); });
    return true;
  }

  Task<Result<ConnectionPtr>> awaitPunched(EndpointPtr ep, udp::endpoint remote, PeerId peer,
                                           Clock::time_point deadline) {
    auto w = std::make_shared<PunchWait>(co_await asio::this_coro::executor);
    {
      std::lock_guard lk(mu_);
      // Registered before the first punch, so a connection that arrives right after it is already
      // matched to this wait.
      punches_[peer] = w;
    }
    auto take = [&]() -> ConnectionPtr {
      std::lock_guard lk(w->mu);
      return w->conn;
    };
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; !take() && Clock::now() < deadline; i++) {
      // Packets go out in rounds 0 to 9; later rounds only check for the connection until the
      // deadline. A deadline already past sends none.
      if (i < kPunchPackets) ep->punch(remote);
      auto next = std::min(deadline, Clock::now() + kPunchInterval);
      tick.expires_at(next);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    {
      std::lock_guard lk(mu_);
      // A later wait for the same peer may have replaced this entry, so only our own is removed.
      if (auto it = punches_.find(peer); it != punches_.end() && it->second == w)
        punches_.erase(it);
    }
    // Checked once more, so a connection stored as the deadline passed is returned instead of a
    // timeout.
    if (auto c = take()) co_return c;
    co_return makeError(Errc::kTimeout, "quic hole punch: no connection from " + peer.toBase58());
  }

  const TransportContext ctx_;
  const Limits limits_;
  mutable std::mutex mu_;
  bool closed_ = false;                                   // guarded by mu_
  std::vector<Listener> listeners_;                       // guarded by mu_
  std::map<bool, EndpointPtr> dialOnly_;                  // by "is IPv6"; guarded by mu_
  std::map<PeerId, std::shared_ptr<PunchWait>> punches_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Transport> makeQuicTransport(TransportContext ctx, Limits limits) {
  return std::make_shared<QuicTransport>(std::move(ctx), limits);
}

// Treats preferred as a first choice only: if it is taken for either protocol, the result is
// another port, so callers must use the returned value. The ip must be a numeric address, not a
// host name.
Result<std::uint16_t> pickSharedPort(std::string_view ip, std::uint16_t preferred) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(ip), ec);
  if (ec) return makeError(Errc::kInvalid, "bad listen ip: " + std::string(ip));
  asio::io_context io;
  // Returns 0 on failure. For port 0 the system picks a TCP port and UDP then tries the same
  // number: if TCP gets 40001 and UDP cannot bind it, the attempt fails. Both sockets close on
  // return, leaving the port for the caller to bind.
  auto tryPort = [&](std::uint16_t port) -> std::uint16_t {
    asio::ip::tcp::acceptor tcp(io);
    asio::ip::udp::socket udpSock(io);
    boost::system::error_code e;
    tcp.open(addr.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), e);
    // On Linux this lets the bind succeed while old connections on the port linger in TIME_WAIT.
    if (!e) tcp.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) tcp.bind({addr, port}, e);
    if (e) return 0;
    std::uint16_t chosen = tcp.local_endpoint().port();
    udpSock.open(addr.is_v6() ? udp::v6() : udp::v4(), e);
    if (!e) udpSock.bind({addr, chosen}, e);
    return e ? 0 : chosen;
  };
  if (preferred != 0) {
    if (auto p = tryPort(preferred)) return p;
  }
  // Each failed attempt asks for a fresh port, as one free for TCP may be taken for UDP.
  for (int attempt = 0; attempt < 32; attempt++) {
    if (auto p = tryPort(0)) return p;
  }
  return makeError(Errc::kIo, fmt::format("no port free for both tcp and udp on {}", ip));
}

Result<std::uint16_t> listenTcpAndQuic(Host& host, std::string_view ip, std::uint16_t preferred,
                                       Limits limits) {
  auto port = pickSharedPort(ip, preferred);
  if (!port) return std::move(port).error();
  // Added before host.listen so that the host has a transport for the quic-v1 address. Only QUIC
  // is added here; the TCP address relies on what the host already has.
  host.addTransport(makeQuicTransport(host.transportContext(), limits));
  // A colon occurs in IPv6 text but not in IPv4. With port 4001 the addresses end in /tcp/4001 and
  // /udp/4001/quic-v1.
  std::string proto = ip.find(':') != std::string_view::npos ? "ip6" : "ip4";
  auto tcp = Multiaddr::parse(fmt::format("/{}/{}/tcp/{}", proto, ip, *port));
  auto quic = Multiaddr::parse(fmt::format("/{}/{}/udp/{}/quic-v1", proto, ip, *port));
  if (!tcp || !quic) return makeError(Errc::kInvalid, "bad listen ip: " + std::string(ip));
  if (auto st = host.listen({*tcp, *quic}); !st) return std::move(st).error();
  return *port;
}

}  // namespace libp2p::quic
