/*
 * Makes a host reachable through circuit relays and lets it dial others the same way. Attaching a
 * client registers a circuit transport and a stop handler on the host; the transport forwards
 * dials to ClientImpl::dialCircuit, the stop handler takes inbound circuits, and both end by
 * turning a relay stream into a pipe and upgrading it to a connection. Reservations run beside
 * that: keepReservation starts a loop around reserve and reports addresses through a callback. The
 * client, its transport and its handlers hold weak pointers, so the coroutines lock them first and
 * give up when the other side is gone.
 */
#include "libp2p/relay/client.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/asio/sleep.h"
#include "libp2p/multiaddr/protocols.h"
#include "libp2p/net/run_on.h"
#include "libp2p/transport/pipe.h"
#include "libp2p/transport/upgrade.h"

namespace libp2p::relay {
namespace {

namespace asio = boost::asio;
using zv::Errc;

Clock::time_point earlier(Clock::time_point a, Clock::time_point b) { return a < b ? a : b; }

Multiaddr withPeer(const Multiaddr& a, const PeerId& p) {
  if (a.peerId()) return a;
  return a.encapsulate(*Multiaddr::fromComponent(multiaddr::kP2p, p.toBase58()));
}

// One request and its answer on a fresh stream to the relay, under a deadline.
Task<zv::Result<Bytes>> exchange(Stream& s, const Bytes& request, Clock::time_point deadline) {
  // One deadline spans both the write and the read. After a failure it stays set, and the caller
  // closes or resets the stream.
  s.setDeadline(deadline);
  auto w = co_await writeDelimited(s, request);
  if (!w) co_return w.error();
  auto r = co_await readDelimited(s, kMaxMessageSize);
  if (!r) co_return r.error();
  // Cleared because dialCircuit goes on using this stream as the circuit's pipe, which must
  // outlive the request timeout.
  s.setDeadline(kNoDeadline);
  co_return r;
}

class ClientImpl;

constexpr std::string_view kCircuitTransportName = "p2p-circuit";

class CircuitTransport final : public Transport {
 public:
  explicit CircuitTransport(std::weak_ptr<ClientImpl> c) : client_(std::move(c)) {}
  std::string_view name() const override { return kCircuitTransportName; }
  bool canDial(const Multiaddr& a) const override { return parseCircuitAddr(a).ok(); }
  bool canListen(const Multiaddr&) const override { return false; }
  Task<zv::Result<ConnectionPtr>> dial(const Multiaddr& addr, DialOptions o) override;
  zv::Result<Multiaddr> listen(const Multiaddr& a, ConnectionAcceptor) override {
    return zv::makeError(Errc::kUnsupported,
                         "circuit addresses are reserved, not listened on: " + a.toString());
  }
  std::vector<Multiaddr> listenAddrs() const override { return {}; }
  void close() override {}

 private:
  // Weak because the host is handed this transport and may keep it longer than the client lives;
  // dial then fails with kClosed.
  std::weak_ptr<ClientImpl> client_;
};

class ClientImpl final : public Client {
 public:
  ClientImpl(const HostPtr& host, ClientOptions o)
      : host_(host), ctx_(host->transportContext()), opts_(std::move(o)) {}

  // Kept apart from the constructor because shared_from_this needs an owning shared_ptr, which
  // does not exist until make_shared has returned.
  void attach() {
    auto host = host_.lock();
    std::weak_ptr<ClientImpl> weak = std::static_pointer_cast<ClientImpl>(shared_from_this());
    host->addTransport(std::make_shared<CircuitTransport>(weak));
    host->setStreamHandler(std::string(kStopProtocol),
                           [weak](StreamPtr s) { return handleStop(weak, std::move(s)); });
  }

  Task<zv::Result<Reservation>> reserve(PeerId relay, std::vector<Multiaddr> relayAddrs,
                                        Clock::time_point deadline) override {
    auto host = host_.lock();
    if (!host) co_return zv::makeError(Errc::kClosed, "host closed");
    auto conn = co_await host->connect(relay, relayAddrs, deadline);
    if (!conn) co_return zv::wrap(conn.error(), "reserve: connect to relay");
    if ((*conn)->limited())
      co_return zv::makeError(Errc::kDenied, "reserve: only a relayed connection to the relay");
    std::vector<std::string> protos{std::string(kHopProtocol)};
    NewStreamOptions so;
    // The tighter bound wins: with the default 30 s request timeout and a caller's deadline 10 s
    // away, the exchange gets 10 s.
    so.deadline = earlier(deadline, Clock::now() + opts_.requestTimeout);
    auto s = co_await host->newStreamOn(*conn, protos, so);
    if (!s) co_return zv::wrap(s.error(), "reserve: open hop stream");
    // (Temporaries stay out of co_await expressions: GCC 12 destroys them wrongly.)
    Bytes request = encodeReserve();
    auto reply = co_await exchange(**s, request, so.deadline);
    (*s)->close();
    if (!reply) co_return zv::wrap(reply.error(), "reserve");
    // Expiry is wall-clock time, so it is checked against system_clock and not the Clock used for
    // deadlines.
    auto r = decodeReserveReply(*reply, relay, std::chrono::system_clock::now());
    if (!r) co_return r.error();
    // A relay that names no addresses is still reachable at the one just used, so circuitAddrsOf
    // has something to build on.
    if (r->relayAddrs.empty()) r->relayAddrs.push_back((*conn)->remoteAddr());
    co_return r;
  }

  void keepReservation(PeerId relay, std::vector<Multiaddr> relayAddrs, zv::ContextPtr ctx,
                       std::function<void(std::vector<Multiaddr>)> onAddrs) override {
    auto self = std::static_pointer_cast<ClientImpl>(shared_from_this());
    asio::co_spawn(
        asio::make_strand(ctx_.executor),
        keepLoop(self, std::move(relay), std::move(relayAddrs), std::move(ctx), std::move(onAddrs)),
        asio::detached);
  }

  boost::asio::any_io_executor transportExecutor() const { return ctx_.executor; }

  Task<zv::Result<ConnectionPtr>> dialCircuit(Multiaddr addr, DialOptions o) {
    auto ca = parseCircuitAddr(addr);
    if (!ca) co_return ca.error();
    // The registered form carries no target, so the expected peer stands in. When both are given
    // they must agree, which the checks below enforce before the relay is contacted.
    PeerId target = ca->target.empty() ? o.expectedPeer : ca->target;
    if (target.empty())
      co_return zv::makeError(Errc::kInvalid,
                              "circuit address names no target: " + addr.toString());
    if (!o.expectedPeer.empty() && o.expectedPeer != target)
      co_return zv::makeError(Errc::kInvalid, "address is for another peer: " + addr.toString());
    auto host = host_.lock();
    if (!host) co_return zv::makeError(Errc::kClosed, "host closed");

    std::vector<Multiaddr> relayAddrs;
    if (!ca->relayAddr.withoutPeerId().empty()) relayAddrs.push_back(ca->relayAddr);
    auto conn = co_await host->connect(ca->relay, relayAddrs, o.deadline);
    if (!conn) co_return zv::wrap(conn.error(), "connect to relay");
    if ((*conn)->limited())
      co_return zv::makeError(Errc::kDenied, "relay reachable only through another relay");
    std::vector<std::string> protos{std::string(kHopProtocol)};
    NewStreamOptions so;
    so.deadline = earlier(o.deadline, Clock::now() + opts_.requestTimeout);
    auto s = co_await host->newStreamOn(*conn, protos, so);
    if (!s) co_return zv::wrap(s.error(), "open hop stream");
    Bytes request = encodeConnect(target);
    auto reply = co_await exchange(**s, request, so.deadline);
    if (!reply) {
      (*s)->reset();
      co_return zv::wrap(reply.error(), "circuit connect");
    }
    auto limit = decodeConnectReply(*reply);
    if (!limit) {
      (*s)->reset();
      co_return limit.error();
    }
    UpgradeParams up;
    up.executor = ctx_.executor;
    up.identity = ctx_.identity;
    up.initiator = o.securityInitiator.value_or(true);
    up.direction = Direction::kOutbound;
    up.expectedPeer = target;
    up.localAddr = (*conn)->localAddr();
    up.remoteAddr = circuitAddr(withPeer(ca->relayAddr, ca->relay), target);
    up.limited = true;
    up.transport = std::string(kCircuitTransportName);
    // The handshake gets its own allowance, counted from now and not from the start of the dial,
    // yet it cannot run past the dial's deadline.
    up.deadline = earlier(o.deadline, Clock::now() + opts_.handshakeTimeout);
    auto pipe = pipeOverStream(*s);
    auto c = co_await upgradePipe(std::move(pipe), std::move(up));
    if (!c) co_return zv::wrap(c.error(), "circuit upgrade");
    co_return c;
  }

 private:
  static Task<void> handleStop(std::weak_ptr<ClientImpl> weak, StreamPtr s) {
    auto self = weak.lock();
    if (!self) {
      s->reset();
      co_return;
    }
    // fetch_add returns the count before the increment: with a limit of 32 and none finished, the
    // first 32 see 0 to 31, and the next sees 32 and is turned away. Adding before testing keeps
    // two simultaneous arrivals from both taking the last slot. The refused one takes its own
    // increment back, since Release is not in place yet.
    if (self->pendingInbound_.fetch_add(1) >= self->opts_.maxPendingInbound) {
      self->pendingInbound_--;
      s->setDeadline(Clock::now() + std::chrono::seconds(5));
      Bytes busy = encodeStopStatus(Status::kResourceLimitExceeded);
      (void)co_await writeDelimited(*s, busy);
      s->close();
      co_return;
    }
    // Gives the slot back on every later exit, including after the upgrade. It is declared after
    // self, so it is destroyed first and the raw pointer is still valid then.
    struct Release {
      ClientImpl* c;
      ~Release() { c->pendingInbound_--; }
    } release{self.get()};

    s->setDeadline(Clock::now() + self->opts_.requestTimeout);
    auto msg = co_await readDelimited(*s, kMaxMessageSize);
    if (!msg) {
      s->reset();
      co_return;
    }
    auto req = decodeStopConnect(*msg);
    if (!req) {
      Bytes malformed = encodeStopStatus(Status::kMalformedMessage);
      (void)co_await writeDelimited(*s, malformed);
      s->close();
      self->log("relay: bad stop request: " + req.error().text);
      co_return;
    }
    Bytes ok = encodeStopStatus(Status::kOk);
    // The acceptance must be on the stream before the upgrade starts, because from then on the
    // bytes belong to the handshake with the far peer.
    auto w = co_await writeDelimited(*s, ok);
    if (!w) {
      s->reset();
      co_return;
    }
    s->setDeadline(kNoDeadline);
    auto relayConn = s->connection();
    UpgradeParams up;
    up.executor = self->ctx_.executor;
    up.identity = self->ctx_.identity;
    up.initiator = false;
    up.direction = Direction::kInbound;
    up.expectedPeer = req->from;
    if (relayConn) {
      up.localAddr = relayConn->localAddr();
      up.remoteAddr =
          circuitAddr(withPeer(relayConn->remoteAddr(), relayConn->remotePeer()), req->from);
    }
    up.limited = true;
    up.transport = std::string(kCircuitTransportName);
    up.deadline = Clock::now() + self->opts_.handshakeTimeout;
    auto pipe = pipeOverStream(std::move(s));
    auto c = co_await upgradePipe(std::move(pipe), std::move(up));
    if (!c) {
      self->log("relay: inbound circuit from " + req->from.toBase58() + ": " + c.error().text);
      co_return;
    }
    if (auto host = self->host_.lock()) host->addConnection(std::move(*c));
  }

  // Each round subscribes to disconnects, reserves, reports the addresses and sleeps until renewal
  // or until something cancels the wait. A round holds strong references while it reserves and
  // reports, but not while it sleeps.
  static Task<void> keepLoop(std::shared_ptr<ClientImpl> self, PeerId relay,
                             std::vector<Multiaddr> relayAddrs, zv::ContextPtr ctx,
                             std::function<void(std::vector<Multiaddr>)> onAddrs) {
    std::weak_ptr<ClientImpl> weak = self;
    self.reset();  // the loop must not keep the client alive
    while (!ctx->cancelled()) {
      auto me = weak.lock();
      if (!me) co_return;
      auto host = me->host_.lock();
      if (!host) co_return;
      // A reservation lives only as long as our connection to the relay: wake up when it ends.
      auto wake = ctx->child();
      Notifiee n;
      n.disconnected = [wake, relay](const ConnectionPtr& c) {
        if (c->remotePeer() == relay) wake->cancel("relay connection closed");
      };
      // Subscribed before reserving, so a connection lost during the request also cancels wake and
      // cuts the sleep short.
      auto token = host->subscribe(std::move(n));
      auto r = co_await me->reserve(relay, relayAddrs, Clock::now() + me->opts_.requestTimeout);
      std::chrono::steady_clock::duration wait = me->opts_.retryAfter;
      if (r) {
        if (onAddrs) onAddrs(circuitAddrsOf(*r));
        auto left = r->expire - std::chrono::system_clock::now();
        auto before =
            std::chrono::duration_cast<std::chrono::system_clock::duration>(me->opts_.renewBefore);
        // With 3600 s left and renewBefore at 60 s the wait is 3540 s; with 90 s left, which is
        // not above 120 s, it is 45 s. The two branches meet at 120 s, where both give 60 s.
        wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            left > 2 * before ? left - before : left / 2);
      } else {
        me->log("relay: reservation on " + relay.toBase58() + ": " + r.error().text);
        if (onAddrs) onAddrs({});
      }
      host.reset();
      me.reset();
      bool slept = co_await zv::sleepCtx(wake, wait);
      if (auto h = weak.lock()) {
        if (auto hh = h->host_.lock()) hh->unsubscribe(token);
      }
      // The sleep was cut short while ctx still stands, so the relay's disconnect caused it: the
      // slot is gone and the addresses are withdrawn at once.
      if (!slept && !ctx->cancelled()) {
        if (onAddrs) onAddrs({});
        // The relay went away: try again soon, but not in a tight loop.
        if (!co_await zv::sleepCtx(ctx, std::chrono::seconds(1))) break;
      }
    }
  }

  void log(const std::string& line) const {
    if (opts_.log) opts_.log(line);
  }

  std::weak_ptr<Host> host_;
  const TransportContext ctx_;
  const ClientOptions opts_;
  std::atomic<std::size_t> pendingInbound_{0};
};

// The dial gets a strand of its own on the client's executor; the strong pointer in this frame
// keeps the client alive until it finishes.
Task<zv::Result<ConnectionPtr>> CircuitTransport::dial(const Multiaddr& addr, DialOptions o) {
  auto c = client_.lock();
  if (!c) co_return zv::makeError(Errc::kClosed, "relay client gone");
  auto strand = asio::make_strand(c->transportExecutor());
  co_return co_await detail::runOn(strand, c->dialCircuit(addr, std::move(o)));
}

}  // namespace

std::shared_ptr<Client> Client::attach(const HostPtr& host, ClientOptions options) {
  auto c = std::make_shared<ClientImpl>(host, std::move(options));
  c->attach();
  return c;
}

std::vector<Multiaddr> circuitAddrsOf(const Reservation& r) {
  std::vector<Multiaddr> out;
  for (const auto& a : r.relayAddrs) {
    // A relay address that is itself a circuit would mean going through two relays, which
    // dialCircuit refuses.
    if (a.hasProtocol(multiaddr::kP2pCircuit)) continue;
    out.push_back(
        withPeer(a, r.relay).encapsulate(*Multiaddr::fromComponent(multiaddr::kP2pCircuit, "")));
  }
  return out;
}

}  // namespace libp2p::relay
