#include "libp2p/dcutr/hole_punch.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>

#include "libp2p/dcutr/surplus.h"
#include "libp2p/holepunch/messages.h"
#include "libp2p/multiaddr/address_class.h"

namespace libp2p::dcutr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How often the connections of an upgraded peer are looked at until the surplus is gone.
constexpr auto kTidyInterval = 250ms;

Task<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

class Service final : public HolePunchService, public std::enable_shared_from_this<Service> {
 public:
  Service(const HostPtr& host, std::vector<TransportPtr> transports, Options o)
      : host_(host),
        transports_(std::move(transports)),
        ctx_(host->transportContext()),
        opts_(std::move(o)) {
    if (!opts_.shareAddr)
      opts_.shareAddr = [](const Multiaddr& a) {
        return multiaddr::isPublic(a) && !multiaddr::isCircuit(a);
      };
  }

  void start() {
    auto host = host_.lock();
    std::weak_ptr<Service> weak = shared_from_this();
    Notifiee n;
    n.identified = [weak](const ConnectionPtr& c) {
      auto self = weak.lock();
      if (!self) return;
      // Identify is where we learn the addresses others see us at.
      self->registerWhenReady();
      if (c->limited() && c->direction() == Direction::kInbound) {
        if (!self->ready()) {
          self->log("dcutr: relayed connection from " + c->remotePeer().toBase58() +
                    ", but no public address to punch toward yet");
        }
        self->begin(c);
      }
    };
    token_ = host->subscribe(std::move(n));
    registerWhenReady();
    if (!registered_.load()) log("dcutr: no public address to share yet; waiting for one");
  }

  // The protocol is offered (and so listed by the host) once we have an address worth
  // punching toward; until then a peer could not reach us by punching anyway.
  void registerWhenReady() {
    if (registered_.load() || stopped_) return;
    auto addrs = ourAddrs();
    if (addrs.empty()) return;
    std::lock_guard lk(regMu_);
    if (registered_.load() || stopped_) return;
    auto host = host_.lock();
    if (!host) return;
    std::weak_ptr<Service> weak = shared_from_this();
    host->setStreamHandler(std::string(kProtocol),
                           [weak](StreamPtr s) { return respond(weak, std::move(s)); },
                           {.allowLimited = true});
    registered_ = true;
    std::string list;
    for (const auto& a : addrs) list += (list.empty() ? "" : " ") + a.toString();
    log("dcutr: ready to hole punch, sharing " + list);
  }

  bool ready() const override { return registered_.load() && !stopped_; }

  void onOutcome(std::function<void(const Outcome&)> cb) override {
    std::lock_guard lk(mu_);
    cb_ = std::move(cb);
  }

  void stop() override {
    std::lock_guard lk(regMu_);
    if (stopped_.exchange(true)) return;
    if (auto host = host_.lock()) {
      host->removeStreamHandler(std::string(kProtocol));
      host->unsubscribe(token_);
    }
  }

 private:
  // Claims a slot for an attempt with `peer`; false when busy or at the bound.
  bool claim(const PeerId& peer) {
    std::lock_guard lk(mu_);
    if (stopped_ || busy_.count(peer) || busy_.size() >= opts_.maxConcurrent) return false;
    busy_.insert(peer);
    return true;
  }
  void release(const PeerId& peer) {
    std::lock_guard lk(mu_);
    busy_.erase(peer);
  }

  void begin(const ConnectionPtr& c) {
    if (!ready() || !claim(c->remotePeer())) return;
    asio::co_spawn(asio::make_strand(ctx_.executor), initiate(shared_from_this(), c),
                   asio::detached);
  }

  std::vector<Multiaddr> ourAddrs() const {
    std::vector<Multiaddr> out;
    auto host = host_.lock();
    if (!host) return out;
    for (auto& a : opts_.addrSource ? opts_.addrSource() : host->addrs())
      if (transportFor(a) && opts_.shareAddr(a) && out.size() < kMaxAddrs)
        out.push_back(a.withoutPeerId());
    return out;
  }

  void finish(const Outcome& o) {
    log(std::string("dcutr: ") + (o.ok ? "direct connection to " : "hole punch failed with ") +
        o.peer.toBase58() + (o.ok ? " via " + o.via.toString() : ": " + o.error));
    std::function<void(const Outcome&)> cb;
    {
      std::lock_guard lk(mu_);
      cb = cb_;
    }
    if (cb) cb(o);
  }

  void log(const std::string& line) const {
    if (opts_.log) opts_.log(line);
  }

  // The transport we punch `a` with; null when none of ours dials it.
  TransportPtr transportFor(const Multiaddr& a) const {
    for (const auto& t : transports_)
      if (t->canDial(a)) return t;
    return nullptr;
  }

  // The peer's address on the direct connection new streams use; empty when there is none.
  Multiaddr keptAddr(const PeerId& peer) const {
    auto host = host_.lock();
    if (!host) return {};
    auto s = findSurplus(host->connectionsToPeer(peer), false);
    return s.kept ? s.kept->remoteAddr() : Multiaddr();
  }

  // Migrates an upgraded peer to its direct connection: once the grace has passed, closes
  // the relayed connections (and with `extraDirect` the direct ones after the first) as soon
  // as each carries no stream. Watches until `until` (dials still under way may add
  // connections), then for as long as busy surplus is left; stops early when the direct
  // connection is gone, since the relayed one is then all the peer has.
  static Task<void> tidy(std::shared_ptr<Service> self, PeerId peer, bool extraDirect,
                         Clock::time_point until) {
    const auto closeFrom = Clock::now() + self->opts_.settleGrace;
    until = std::max(until, closeFrom);
    for (;;) {
      co_await pause(kTidyInterval);
      if (self->stopped_) co_return;
      auto host = self->host_.lock();
      if (!host) co_return;
      auto s = findSurplus(host->connectionsToPeer(peer), extraDirect);
      host.reset();
      if (!s.kept) co_return;
      if (Clock::now() < closeFrom) continue;
      for (auto& c : s.closable) {
        self->log(std::string("dcutr: closing ") + (c->limited() ? "relayed" : "surplus direct") +
                  " connection to " + peer.toBase58() + " via " + c->remoteAddr().toString());
        c->close();
      }
      if (s.busy == 0 && Clock::now() >= until) co_return;
    }
  }

  void settle(const PeerId& peer, bool extraDirect, Clock::time_point until) {
    asio::co_spawn(asio::make_strand(ctx_.executor),
                   tidy(shared_from_this(), peer, extraDirect, until), asio::detached);
  }

  bool direct(const PeerId& peer) const {
    auto host = host_.lock();
    return host && host->connectedness(peer) == Connectedness::kConnected;
  }

  // The side that accepted the relayed connection.
  static Task<void> initiate(std::shared_ptr<Service> self, ConnectionPtr conn) {
    const PeerId peer = conn->remotePeer();
    const auto started = Clock::now();
    Outcome out;
    out.peer = peer;
    out.initiator = true;
    auto dialsEnd = Clock::now();  // when the last dials we started give up
    for (int attempt = 1; attempt <= self->opts_.attempts && !self->stopped_; ++attempt) {
      out.attempt = attempt;
      if (self->direct(peer)) {
        out.ok = true;
        break;
      }
      auto host = self->host_.lock();
      if (!host || conn->isClosed()) {
        out.error = "relayed connection closed";
        break;
      }
      if (attempt == 1 && self->opts_.directDialFirst) {
        std::vector<Multiaddr> known;
        for (auto& a : host->peerStore().addrs(peer))
          if (self->transportFor(a) && multiaddr::isPublic(a)) known.push_back(a);
        if (!known.empty()) {
          dialsEnd = Clock::now() + self->opts_.dialTimeout;
          bool ok = co_await punch(self, peer, known, true, dialsEnd);
          if (ok) {
            out.ok = true;
            break;
          }
        }
      }
      std::vector<std::string> protos{std::string(kProtocol)};
      NewStreamOptions so;
      so.deadline = Clock::now() + self->opts_.exchangeTimeout;
      so.allowLimited = true;
      auto s = co_await host->newStreamOn(conn, protos, so);
      host.reset();
      if (!s) {
        out.error = "open dcutr stream: " + s.error().text;
        break;  // the peer does not speak it, or the connection is gone
      }
      (*s)->setDeadline(so.deadline);
      Bytes connect = encodeConnect(self->ourAddrs());
      const auto sent = Clock::now();
      auto w = co_await writeDelimited(**s, connect);
      if (!w) {
        out.error = "send connect: " + w.error().text;
        continue;
      }
      auto raw = co_await readDelimited(**s, kMaxMessageSize);
      if (!raw) {
        out.error = "read connect: " + raw.error().text;
        (*s)->reset();
        continue;
      }
      const auto rtt = Clock::now() - sent;
      auto theirs = decode(*raw, Type::kConnect);
      if (!theirs) {
        out.error = theirs.error().text;
        (*s)->reset();
        break;
      }
      Bytes sync = encodeSync();
      auto ws = co_await writeDelimited(**s, sync);
      (*s)->close();
      if (!ws) {
        out.error = "send sync: " + ws.error().text;
        continue;
      }
      co_await pause(rtt / 2);
      dialsEnd = Clock::now() + self->opts_.dialTimeout;
      bool ok = co_await punch(self, peer, theirs->addrs, false, dialsEnd);
      if (ok) {
        out.ok = true;
        break;
      }
      out.error = "no direct connection after the punch";
    }
    out.elapsed = Clock::now() - started;
    if (out.ok) {
      out.error.clear();
      out.via = self->keptAddr(peer);
      // This side started the upgrade, so it alone picks among direct connections; both
      // sides picking could leave each with a different one and close both.
      self->settle(peer, true, dialsEnd);
    }
    self->release(peer);
    self->finish(out);
  }

  // The side that dialed through the relay: answers CONNECT and dials at SYNC.
  static Task<void> respond(std::weak_ptr<Service> weak, StreamPtr s) {
    auto self = weak.lock();
    auto conn = s->connection();
    // Answering is bounded in number, not per peer: a retry from the peer may arrive while
    // our dials of its previous attempt are still waiting.
    if (!self || !conn || self->answering_.fetch_add(1) >= self->opts_.maxConcurrent) {
      if (self) self->answering_--;
      s->reset();
      co_return;
    }
    const PeerId peer = conn->remotePeer();
    const auto started = Clock::now();
    Outcome out;
    out.peer = peer;
    out.attempt = 1;
    auto theirs = co_await answerConnect(*self, *s);
    if (theirs) {
      s->close();
      const auto dialsEnd = Clock::now() + self->opts_.dialTimeout;
      out.ok = co_await punch(self, peer, theirs->addrs, true, dialsEnd);
      if (out.ok) {
        out.via = self->keptAddr(peer);
        self->settle(peer, false, dialsEnd);
      } else {
        out.error = "no direct connection after the punch";
      }
    } else {
      s->reset();
      out.error = theirs.error().text;
    }
    out.elapsed = Clock::now() - started;
    self->answering_--;
    self->finish(out);
  }

  // Reads CONNECT, answers with our addresses, waits for SYNC; the peer's addresses.
  static Task<zv::Result<Message>> answerConnect(Service& self, Stream& s) {
    s.setDeadline(Clock::now() + self.opts_.exchangeTimeout);
    auto raw = co_await readDelimited(s, kMaxMessageSize);
    if (!raw) co_return raw.error();
    auto theirs = decode(*raw, Type::kConnect);
    if (!theirs) co_return theirs.error();
    Bytes connect = encodeConnect(self.ourAddrs());
    auto w = co_await writeDelimited(s, connect);
    if (!w) co_return w.error();
    auto syncRaw = co_await readDelimited(s, kMaxMessageSize);
    if (!syncRaw) co_return syncRaw.error();
    auto sync = decode(*syncRaw, Type::kSync);
    if (!sync) co_return sync.error();
    co_return theirs;
  }

  // Dials every usable address at once, each through the transport for it, and waits until
  // a direct connection to the peer exists or `deadline` passes. Dials still under way when
  // the first connection comes up go on; what they yield is surplus for tidy().
  static Task<bool> punch(std::shared_ptr<Service> self, PeerId peer, std::vector<Multiaddr> addrs,
                          bool securityInitiator, Clock::time_point deadline) {
    std::vector<std::pair<Multiaddr, TransportPtr>> targets;
    for (auto& a : addrs) {
      auto t = self->transportFor(a);
      if (t && !multiaddr::isCircuit(a) && targets.size() < kMaxAddrs)
        targets.emplace_back(a.withoutPeerId(), std::move(t));
    }
    self->log("dcutr: punch " + peer.toBase58() + " as " +
              (securityInitiator ? "client" : "server") + ", " + std::to_string(targets.size()) +
              " address(es)");
    for (auto& [a, t] : targets)
      asio::co_spawn(asio::make_strand(self->ctx_.executor),
                     dialOne(self, t, a, peer, securityInitiator, deadline), asio::detached);
    // Our own dials may all fail (or there may be none) while the peer's dial still turns
    // into the connection, so wait for the deadline rather than for our dials.
    while (!self->direct(peer) && Clock::now() < deadline) co_await pause(2ms);
    co_return self->direct(peer);
  }

  static Task<void> dialOne(std::shared_ptr<Service> self, TransportPtr t, Multiaddr a, PeerId peer,
                            bool securityInitiator, Clock::time_point deadline) {
    DialOptions o;
    o.expectedPeer = peer;
    o.deadline = deadline;
    o.securityInitiator = securityInitiator;
    auto c = co_await t->dial(a, o);
    if (c) {
      if (auto host = self->host_.lock()) host->addConnection(*c);
    } else {
      self->log("dcutr: dial " + a.toString() + ": " + c.error().text);
    }
  }

  std::weak_ptr<Host> host_;
  const std::vector<TransportPtr> transports_;  // punched with, in order of preference
  const TransportContext ctx_;
  Options opts_;  // constant after construction
  uint64_t token_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> registered_{false};    // the protocol handler is set
  std::mutex regMu_;                       // orders registering the handler against stop()
  std::atomic<std::size_t> answering_{0};  // responder attempts under way

  mutable std::mutex mu_;
  std::set<PeerId> busy_;                   // guarded by mu_
  std::function<void(const Outcome&)> cb_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<HolePunchService> HolePunchService::start(const HostPtr& host, TransportPtr only,
                                                          Options options) {
  std::vector<TransportPtr> transports;
  if (only) {
    transports.push_back(std::move(only));
  } else {
    // Transports that dial from the port they listen on, which is what punching needs.
    for (auto& t : host->transports())
      if (t->name() == "tcp" || t->name() == "quic-v1") transports.push_back(t);
  }
  if (transports.empty()) return nullptr;
  auto s = std::make_shared<Service>(host, std::move(transports), std::move(options));
  s->start();
  return s;
}

}  // namespace libp2p::dcutr
