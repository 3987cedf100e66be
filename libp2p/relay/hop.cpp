/*
 * Runs the relay side of circuits: peers reserve a slot, and other peers then ask to be connected
 * to them. HopImpl::handle reads a single request per stream and passes it to reserve, which
 * records an expiry, or to connect, which opens a stop stream to the target and hands both streams
 * to splice. From there two pump coroutines copy bytes, one per direction, until the last to
 * finish removes the circuit. Reservations and circuits sit in maps under mu_, and the lock is
 * released before anything is awaited.
 */
#include "libp2p/relay/hop.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "core/base/context.h"
#include "libp2p/multiaddr/protocols.h"

namespace libp2p::relay {
namespace {

namespace asio = boost::asio;
using SysClock = std::chrono::system_clock;

// One spliced circuit: two streams, the bytes each way, and who is still pumping.
struct Circuit {
  StreamPtr src, dst;
  PeerId srcPeer, dstPeer;
  zv::ContextPtr ctx;                  // cancelled when the circuit ends
  zv::Context::Registration timerReg;  // set once at the start, under the hop's mutex
  std::atomic<int> running{2};

  // Resetting both streams makes the reads and writes of both pumps fail, so they wind down by
  // themselves. The map entry is left for the last pump, and either pump, the timer or stop may
  // get here for the same circuit.
  void kill() {
    src->reset();
    dst->reset();
    ctx->cancel("circuit ended");
  }
};

class HopImpl final : public HopService, public std::enable_shared_from_this<HopImpl> {
 public:
  HopImpl(const HostPtr& host, HopOptions o)
      : host_(host), opts_(std::move(o)), refuse_(opts_.refuseReservations) {}

  // Needs an owning shared_ptr, so it runs after construction. Both callbacks hold the service
  // weakly, so the host does not keep it alive.
  void start() {
    auto host = host_.lock();
    std::weak_ptr<HopImpl> weak = shared_from_this();
    host->setStreamHandler(std::string(kHopProtocol),
                           [weak](StreamPtr s) { return handle(weak, std::move(s)); });
    Notifiee n;
    n.disconnected = [weak](const ConnectionPtr& c) {
      if (auto self = weak.lock()) self->onDisconnected(c->remotePeer());
    };
    token_ = host->subscribe(std::move(n));
  }

  void setRefuseReservations(bool refuse) override { refuse_ = refuse; }
  void setAnswerDelay(std::chrono::milliseconds d) override {
    delayMs_ = std::max<std::int64_t>(0, d.count());
  }
  std::size_t reservationCount() const override {
    std::lock_guard lk(mu_);
    return reservations_.size();
  }
  std::size_t circuitCount() const override {
    std::lock_guard lk(mu_);
    return circuits_.size();
  }

  void stop() override {
    if (auto host = host_.lock()) {
      host->removeStreamHandler(std::string(kHopProtocol));
      host->unsubscribe(token_);
    }
    std::vector<std::shared_ptr<Circuit>> all;
    {
      std::lock_guard lk(mu_);
      // The circuits are copied here and killed outside the lock: kill sets off cancel callbacks,
      // and the pumps it ends need mu_ for their cleanup. Their entries leave the map as the pumps
      // finish, so circuitCount can stay above zero for a moment.
      for (auto& [id, c] : circuits_) all.push_back(c);
      reservations_.clear();
    }
    for (auto& c : all) c->kill();
  }

 private:
  static Task<void> handle(std::weak_ptr<HopImpl> weak, StreamPtr s) {
    auto self = weak.lock();
    if (!self) {
      s->reset();
      co_return;
    }
    auto conn = s->connection();
    s->setDeadline(Clock::now() + self->opts_.requestTimeout);
    auto msg = co_await readDelimited(*s, kMaxMessageSize);
    if (!msg) {
      s->reset();
      co_return;
    }
    if (const auto ms = self->delayMs_.load(); ms > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto req = decodeHopRequest(*msg);
    if (!req) {
      co_await self->answer(*s, Status::kMalformedMessage);
      co_return;
    }
    if (!conn || conn->limited()) {
      co_await self->answer(*s, Status::kPermissionDenied);
      co_return;
    }
    if (req->type == HopRequest::Type::kReserve) {
      co_await self->reserve(*s, conn->remotePeer());
    } else {
      co_await self->connect(std::move(s), conn->remotePeer(), req->target);
    }
  }

  Task<void> answer(Stream& s, Status st) {
    Bytes out = encodeHopStatus(st);
    (void)co_await writeDelimited(s, out);
    s.close();
  }

  Task<void> reserve(Stream& s, PeerId peer) {
    auto host = host_.lock();
    if (!host || refuse_) {
      co_await answer(s, Status::kReservationRefused);
      co_return;
    }
    // Whole seconds: the expiry travels in seconds and the client checks it against its clock.
    auto expire =
        std::chrono::time_point_cast<std::chrono::seconds>(SysClock::now() + opts_.reservationTtl);
    {
      std::lock_guard lk(mu_);
      dropExpired();
      // A peer already in the map may renew even at the limit. With maxReservations at 2 and two
      // peers holding slots, a renewal by either is stored while a third peer is refused; the zero
      // time point carries that refusal out of the lock.
      if (!reservations_.count(peer) && reservations_.size() >= opts_.maxReservations)
        expire = {};
      else
        reservations_[peer] = expire;
    }
    if (expire == SysClock::time_point{}) {
      co_await answer(s, Status::kReservationRefused);
      co_return;
    }
    std::vector<Multiaddr> addrs;
    auto self = *Multiaddr::fromComponent(multiaddr::kP2p, host->id().toBase58());
    for (const auto& a : host->addrs()) {
      if (a.hasProtocol(multiaddr::kP2pCircuit)) continue;
      addrs.push_back(a.peerId() ? a : a.encapsulate(self));
      if (addrs.size() >= kMaxAddrs) break;
    }
    Bytes out = encodeReserveOk(expire, addrs, opts_.limit);
    (void)co_await writeDelimited(s, out);
    s.close();
    log("hop: reservation for " + peer.toBase58());
  }

  Task<void> connect(StreamPtr s, PeerId src, PeerId dst) {
    auto host = host_.lock();
    if (!host) {
      co_await answer(*s, Status::kConnectionFailed);
      co_return;
    }
    Status refusal = Status::kOk;
    {
      // Check and claim happen under one lock, so parallel requests cannot both take the last
      // place. With maxCircuits at 4, three running circuits and one still being set up already
      // make 4, and a further request is refused.
      std::lock_guard lk(mu_);
      // Expired entries are dropped first, so an outdated reservation counts as none.
      dropExpired();
      if (!reservations_.count(dst))
        refusal = Status::kNoReservation;
      else if (circuits_.size() + reserved_ >= opts_.maxCircuits ||
               perPeer(src) >= opts_.maxCircuitsPerPeer || perPeer(dst) >= opts_.maxCircuitsPerPeer)
        refusal = Status::kResourceLimitExceeded;
      else
        ++reserved_;  // counts toward the limit while the stop exchange runs
    }
    if (refusal != Status::kOk) {
      co_await answer(*s, refusal);
      co_return;
    }
    auto dstStream = co_await openStop(*host, src, dst);
    {
      std::lock_guard lk(mu_);
      --reserved_;
    }
    if (!dstStream) {
      log("hop: circuit " + src.toBase58() + " -> " + dst.toBase58() + ": " +
          dstStream.error().text);
      co_await answer(*s, Status::kConnectionFailed);
      co_return;
    }
    Bytes ok = encodeConnectOk(opts_.limit);
    // The source hears OK after the target has accepted, so it does not start its handshake with
    // nobody at the far end.
    auto w = co_await writeDelimited(*s, ok);
    if (!w) {
      s->reset();
      (*dstStream)->reset();
      co_return;
    }
    // The request timeout would otherwise cut off a running circuit; from here its length is
    // bounded by the duration limit, if one is set.
    s->setDeadline(kNoDeadline);
    (*dstStream)->setDeadline(kNoDeadline);
    splice(std::move(s), std::move(*dstStream), src, dst);
  }

  Task<zv::Result<StreamPtr>> openStop(Host& host, const PeerId& src, const PeerId& dst) {
    std::vector<std::string> protos{std::string(kStopProtocol)};
    NewStreamOptions so;
    so.deadline = Clock::now() + opts_.requestTimeout;
    auto st = co_await host.newStream(dst, protos, so);
    if (!st) co_return st.error();
    (*st)->setDeadline(so.deadline);
    Bytes req = encodeStopConnect(src, opts_.limit);
    auto w = co_await writeDelimited(**st, req);
    if (!w) co_return w.error();
    auto reply = co_await readDelimited(**st, kMaxMessageSize);
    if (!reply) co_return reply.error();
    auto ok = decodeStopReply(*reply);
    if (!ok) {
      (*st)->reset();
      co_return ok.error();
    }
    co_return *st;
  }

  void splice(StreamPtr src, StreamPtr dst, PeerId srcPeer, PeerId dstPeer) {
    auto c = std::make_shared<Circuit>();
    c->src = std::move(src);
    c->dst = std::move(dst);
    c->srcPeer = std::move(srcPeer);
    c->dstPeer = std::move(dstPeer);
    c->ctx = zv::Context::root();
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = nextCircuit_++;
      circuits_[id] = c;
    }
    // Both pumps and the duration timer share this strand, so their handlers do not run at the
    // same time.
    auto ex = asio::make_strand(c->src->connection() ? c->src->connection()->executor()
                                                     : host_.lock()->transportContext().executor);
    auto self = shared_from_this();
    // 0 stands for no data limit, whether there is no limit at all or its data field is 0; pump
    // skips the check then.
    uint64_t data = opts_.limit ? opts_.limit->data : 0;
    asio::co_spawn(ex, pump(self, c, id, c->src, c->dst, data), asio::detached);
    asio::co_spawn(ex, pump(self, c, id, c->dst, c->src, data), asio::detached);
    if (opts_.limit && opts_.limit->duration.count() > 0) {
      // The timer holds the circuit until it fires or the circuit ends and cancels it.
      auto timer = std::make_shared<asio::steady_timer>(ex, opts_.limit->duration);
      timer->async_wait([c](boost::system::error_code ec) {
        if (!ec) c->kill();
      });
      // A steady_timer must not be used from two threads at once, and ctx can be cancelled from
      // outside the strand, as stop does, so the timer's cancel is posted to the strand.
      auto reg =
          c->ctx->onCancel([timer, ex]() mutable { asio::post(ex, [timer] { timer->cancel(); }); });
      std::lock_guard lk(mu_);
      c->timerReg = std::move(reg);
    }
  }

  // Copies one direction. The end of one side's data half-closes the other; going over
  // the data limit or any error resets the whole circuit.
  static Task<void> pump(std::shared_ptr<HopImpl> self, std::shared_ptr<Circuit> c, uint64_t id,
                         StreamPtr from, StreamPtr to, uint64_t limit) {
    std::vector<std::uint8_t> buf(64 * 1024);
    uint64_t total = 0;
    for (;;) {
      auto n = co_await from->readSome(buf);
      if (!n) {
        c->kill();
        break;
      }
      if (*n == 0) {
        to->closeWrite();
        break;
      }
      total += *n;
      // The limit holds per direction and is checked before forwarding. With 100000 bytes allowed,
      // reads of 65536 and 40000 bring the total to 105536: the first chunk goes through, the
      // second is dropped and the circuit is killed.
      if (limit != 0 && total > limit) {
        c->kill();
        break;
      }
      auto w = co_await to->write(BytesView(buf.data(), *n));
      if (!w) {
        c->kill();
        break;
      }
    }
    // fetch_sub returns the old value: the first pump to end sees 2 and leaves the circuit to the
    // other, which may still have data to carry; the second sees 1 and cleans up. Cancelling ctx
    // there also stops the duration timer.
    if (c->running.fetch_sub(1) == 1) {
      c->src->close();
      c->dst->close();
      c->ctx->cancel("circuit ended");
      std::lock_guard lk(self->mu_);
      self->circuits_.erase(id);
    }
  }

  void onDisconnected(const PeerId& peer) {
    auto host = host_.lock();
    // A peer can hold several connections, and its reservation stays as long as one of them
    // remains.
    if (host && host->connectedness(peer) != Connectedness::kNotConnected) return;
    std::lock_guard lk(mu_);
    reservations_.erase(peer);
  }

  // Under mu_.
  void dropExpired() {
    auto now = SysClock::now();
    // An entry expiring at this very moment already counts as expired.
    std::erase_if(reservations_, [&](const auto& kv) { return kv.second <= now; });
  }
  // Call with mu_ held. A circuit from a peer to itself counts once.
  std::size_t perPeer(const PeerId& p) const {
    std::size_t n = 0;
    for (auto& [id, c] : circuits_)
      if (c->srcPeer == p || c->dstPeer == p) ++n;
    return n;
  }

  void log(const std::string& line) const {
    if (opts_.log) opts_.log(line);
  }

  std::weak_ptr<Host> host_;
  const HopOptions opts_;
  std::atomic<bool> refuse_;
  std::atomic<std::int64_t> delayMs_{0};
  uint64_t token_ = 0;

  mutable std::mutex mu_;
  std::map<PeerId, SysClock::time_point> reservations_;    // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Circuit>> circuits_;  // guarded by mu_
  uint64_t nextCircuit_ = 1;                               // guarded by mu_
  std::size_t reserved_ = 0;  // circuits being set up; guarded by mu_ (not yet in the counts)
};

}  // namespace

std::shared_ptr<HopService> HopService::start(const HostPtr& host, HopOptions options) {
  auto h = std::make_shared<HopImpl>(host, std::move(options));
  h->start();
  return h;
}

}  // namespace libp2p::relay
