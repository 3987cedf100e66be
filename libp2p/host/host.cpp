/*
 * Runs one peer's side of a peer-to-peer network: it dials and accepts connections, opens and
 * answers streams on them, and trades identify messages. Dials pass through connect(), which lets
 * one caller per peer run a race over the addresses; its winner, like an accepted connection, goes
 * through adopt() into the shared table. From there inbound streams reach handleInbound() and an
 * ending connection reaches forget(). Changes to what the host advertises go through
 * schedulePush(), which gathers them into one delayed push. A single mutex guards the tables, and
 * callbacks to users run on copies taken under it. create() must run init() before handing the
 * host out.
 */
#include "libp2p/host/host.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "libp2p/host/dial_backoff.h"
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/multistream/negotiator.h"
#include "libp2p/net/run_on.h"
#include "libp2p/proto/identify.pb.h"
#include "libp2p/proto/parse.h"
#include "libp2p/transport/tcp_transport.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
namespace ma = multiaddr;

// Identify messages carry keys, addresses and protocol names; a few KiB in practice.
constexpr std::size_t kMaxIdentifySize = 64 * 1024;
// The ping challenge, its echo and the answering side's buffer share this size; both ends read
// exactly this many bytes per round.
constexpr std::size_t kPingSize = 32;
// Dials to one peer running at once.
constexpr std::size_t kMaxParallelDials = 8;

// Reads one multistream-select message without reading past it, so that bytes the other
// side pipelined after the negotiation stay in the stream for the protocol itself.
Task<zv::Result<Bytes>> readNegotiationMessage(Stream& s) {
  // The length prefix is read byte by byte, seven bits each, low bits first, until a byte without
  // the top bit. For example 0x96 0x01 gives 22 + (1 << 7) = 150.
  Bytes wire;
  std::uint8_t b;
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    // Three length bytes are the most accepted (shifts 0, 7 and 14). The check stands before the
    // read, so a fourth byte is not even taken from the stream.
    if (shift > 14) co_return zv::makeError(zv::Errc::kProtocol, "multistream: bad message length");
    auto st = co_await readExact(s, std::span(&b, 1));
    if (!st) co_return std::move(st).error();
    wire.push_back(b);
    len |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  // Checked before the resize below: three length bytes can announce up to 2097151 bytes, and the
  // other side must not choose how much is allocated.
  if (len > multistream::kMaxMessageSize) {
    co_return zv::makeError(zv::Errc::kTooLarge,
                            "multistream: message too large: " + std::to_string(len) + " bytes");
  }
  // The body is appended behind the prefix, so the caller gets the whole framed message. A zero
  // length leaves just the prefix.
  auto at = wire.size();
  wire.resize(at + len);
  auto st = co_await readExact(s, std::span(wire.data() + at, len));
  if (!st) co_return std::move(st).error();
  co_return wire;
}

// Drives either kind of negotiator to its end. Each round sends what is pending, then checks for
// completion, then reads one message. Sending comes before done(), so the final answer that seals
// an agreement still goes out before this returns.
template <class Negotiator>
Task<zv::Result<std::string>> negotiateOn(Stream& s, Negotiator& neg) {
  for (;;) {
    auto out = neg.toSend();
    if (!out.empty()) {
      // The bytes are copied before sent() is told about them, so the write that suspends below
      // does not depend on the negotiator's own storage.
      Bytes copy(out.begin(), out.end());
      neg.sent(copy.size());
      auto st = co_await s.write(copy);
      if (!st) co_return std::move(st).error();
    }
    if (neg.done()) co_return std::string(*neg.agreed());
    auto msg = co_await readNegotiationMessage(s);
    if (!msg) co_return std::move(msg).error();
    auto r = neg.feed(*msg);
    if (!r) co_return std::move(r).error();
  }
}

// Each output byte keeps the low eight bits of one draw from the random device, so n bytes cost n
// draws.
Bytes randomBytes(std::size_t n) {
  std::random_device rd;
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rd());
  return out;
}

// Lists the machine's addresses of one family as bare /ip4/ or /ip6/ addresses without a port;
// addrs() appends the rest. If the system call fails the result is empty, not an error.
std::vector<Multiaddr> interfaceAddrs(bool v6) {
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs() also reports interfaces that have no address, with a null pointer here.
    if (!i->ifa_addr) continue;
    std::string ip;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied as they are,
      // without a swap.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      ip = asio::ip::address_v4(b).to_string();
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin->sin6_addr, 16);
      auto a = asio::ip::address_v6(b);
      if (a.is_link_local()) continue;  // needs a zone to be dialable
      ip = a.to_string();
    } else {
      continue;
    }
    if (auto m = Multiaddr::parse(std::string(v6 ? "/ip6/" : "/ip4/") + ip)) out.push_back(*m);
  }
  freeifaddrs(list);
  return out;
}

// Must be owned by a shared_ptr: listening, adopting and scheduling a push all derive weak or
// shared pointers from this. Stored callbacks hold weak pointers, while running coroutines hold
// the host itself for as long as they need it.
class HostImpl final : public Host, public std::enable_shared_from_this<HostImpl> {
 public:
  // The id is derived from opts_, not from the moved-from parameter; this works because opts_ is
  // declared, and so initialised, before id_.
  HostImpl(asio::any_io_executor ex, HostOptions o)
      : ex_(std::move(ex)),
        opts_(std::move(o)),
        id_(PeerId::fromPublicKey(opts_.identity.publicKey())) {}

  // Kept apart from the constructor because shared_from_this() throws until a shared_ptr owns the
  // object.
  void init() {
    if (opts_.tcp) {
      TcpTransportOptions t;
      t.muxer = opts_.muxer;
      addTransport(makeTcpTransport(transportContext(), t));
    }
    // The handlers are stored inside the host, so a strong pointer in them would form a cycle and
    // the host would never be destroyed.
    std::weak_ptr<HostImpl> weak = shared_from_this();
    setStreamHandler(std::string(kIdentifyProtocol),
                     [weak](StreamPtr s) -> Task<void> {
                       if (auto self = weak.lock()) co_await self->answerIdentify(std::move(s));
                     },
                     {.allowLimited = true});
    setStreamHandler(std::string(kPingProtocol),
                     [](StreamPtr s) -> Task<void> { co_await answerPing(std::move(s)); },
                     {.allowLimited = true});
    // Pushes are taken on relayed connections too, as other libp2p peers send them there.
    setStreamHandler(std::string(kIdentifyPushProtocol),
                     [weak](StreamPtr s) -> Task<void> {
                       if (auto self = weak.lock()) co_await self->answerPush(std::move(s));
                     },
                     {.allowLimited = true});
  }

  ~HostImpl() override { close(); }

  const PeerId& id() const override { return id_; }
  const PrivateKey& identity() const override { return opts_.identity; }
  PeerStore& peerStore() override { return peerStore_; }
  TransportContext transportContext() const override { return {ex_, opts_.identity, id_}; }

  // The order of adding matters: transportFor() takes the first transport that accepts an address,
  // and the built-in TCP one is added during init().
  void addTransport(TransportPtr t) override {
    std::lock_guard lk(mu_);
    transports_.push_back(std::move(t));
  }

  std::vector<TransportPtr> transports() const override { return transportsCopy(); }

  // Addresses are bound in order and the call ends at the first failure, without unbinding those
  // that already succeeded.
  zv::Status listen(const std::vector<Multiaddr>& addrs) override {
    for (auto& a : addrs) {
      auto t = transportFor(a, true);
      if (!t)
        return zv::makeError(zv::Errc::kUnsupported, "no transport listens on " + a.toString());
      std::weak_ptr<HostImpl> weak = shared_from_this();
      // Accepted connections take the same way in as dialed ones. The weak pointer keeps a
      // listening transport, which the host owns, from owning the host in turn.
      auto bound = t->listen(a, [weak](ConnectionPtr c) {
        if (auto self = weak.lock()) self->adopt(std::move(c));
      });
      if (!bound) {
        schedulePush();  // the addresses bound before this one are new
        return std::move(bound).error();
      }
    }
    schedulePush();
    return {};
  }

  std::vector<Multiaddr> listenAddrs() const override {
    std::vector<Multiaddr> out;
    for (auto& t : transportsCopy()) {
      auto ls = t->listenAddrs();
      out.insert(out.end(), ls.begin(), ls.end());
    }
    return out;
  }

  // Collects the bound addresses first, then the configured extras, then those other peers saw us
  // at. Duplicates keep their first place, and the filter sees the complete list.
  std::vector<Multiaddr> addrs() const override {
    std::vector<Multiaddr> out;
    std::set<Multiaddr> seen;
    auto add = [&](Multiaddr a) {
      if (seen.insert(a).second) out.push_back(std::move(a));
    };
    for (auto& l : listenAddrs()) {
      if (!ma::isUnspecified(l)) {
        add(l);
        continue;
      }
      // 0.0.0.0 or :: : one address per interface, with the rest of the address kept.
      auto comps = l.components();
      bool v6 = comps[0].code() == ma::kIp6;
      auto first = Multiaddr::fromComponent(comps[0].code(), comps[0].valueText());
      if (!first) continue;
      auto tail = Multiaddr::fromBytes(BytesView(l.bytes()).subspan(first->bytes().size()));
      if (!tail) continue;
      for (auto& ip : interfaceAddrs(v6)) add(ip.encapsulate(*tail));
    }
    // The filter is copied under the lock but called after it is released, so a filter that calls
    // back into the host does not deadlock.
    AddrFilter filter;
    {
      std::lock_guard lk(mu_);
      for (auto& a : extraAddrs_) add(a);
      for (auto& a : observed_) add(a);
      filter = addrFilter_;
    }
    return filter ? filter(std::move(out)) : out;
  }

  // An empty filter lets all addresses through. A filter that leaves the list as it was causes no
  // traffic, since pushChanges() compares the result with what each peer last heard.
  void setAddrFilter(AddrFilter f) override {
    {
      std::lock_guard lk(mu_);
      addrFilter_ = std::move(f);
    }
    schedulePush();
  }
  void setExtraAddrs(std::vector<Multiaddr> addrs) override {
    {
      std::lock_guard lk(mu_);
      extraAddrs_ = std::move(addrs);
    }
    schedulePush();
  }

  // Gives the latest address this peer reported for us. forget() drops it when the peer's last
  // connection ends.
  std::optional<Multiaddr> observedAddrFrom(const PeerId& peer) const override {
    std::lock_guard lk(mu_);
    auto it = lastObserved_.find(peer);
    if (it == lastObserved_.end()) return std::nullopt;
    return it->second;
  }

  Task<zv::Result<ConnectionPtr>> connectWith(const PeerId& peer, std::vector<Multiaddr> addrs,
                                              ConnectOptions o) override {
    if (!o.forceDirect) co_return co_await connect(peer, std::move(addrs), o.deadline);
    if (peer == id_) co_return zv::makeError(zv::Errc::kInvalid, "cannot dial ourselves");
    // A forced direct dial runs on its own, beside any dial or connection under way.
    if (addrs.empty()) addrs = peerStore_.addrs(peer);
    std::erase_if(addrs, [](const Multiaddr& a) { return a.hasProtocol(ma::kP2pCircuit); });
    // dialAddrs() reads an empty list as a request for the stored addresses, relayed ones
    // included. A list emptied by the removal above therefore has to end here.
    if (addrs.empty()) {
      co_return zv::makeError(zv::Errc::kNotFound,
                              "no direct addresses for peer " + peer.toBase58());
    }
    co_return co_await dialAddrs(peer, std::move(addrs), o.deadline);
  }

  void clearDialBackoff(const PeerId& peer) override { backoff_.clear(peer); }
  // With the option off, no address counts as held back.
  bool dialBackedOff(const PeerId& peer, const Multiaddr& addr) const override {
    return opts_.dialBackoff && backoff_.backedOff(peer, addr);
  }

  // Ends in one of three ways: an open unlimited connection is reused, a dial under way is joined,
  // or this caller leads a new dial. One that joins gets the leader's outcome, whatever addresses
  // it passed itself.
  Task<zv::Result<ConnectionPtr>> connect(const PeerId& peerRef, std::vector<Multiaddr> addrs,
                                          Clock::time_point deadline) override {
    // The caller's id may be gone before the dial ends (a caller that stopped waiting).
    const PeerId peer = peerRef;
    if (peer == id_) co_return zv::makeError(zv::Errc::kInvalid, "cannot dial ourselves");
    // A limited connection does not count here, so a peer reached just through a relay can still
    // be dialed for a full connection.
    if (auto c = bestConnection(peer, false)) co_return c;
    // One dial per peer at a time: later callers wait for the first one's outcome, so that
    // many streams opened at once to a new peer share one connection.
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (!dialing_.count(peer)) {
        // Creates an empty waiter list, whose mere presence marks a dial under way. The lookup and
        // the insertion share one lock, so two callers cannot both become the first.
        dialing_[peer];
        first = true;
      }
    }
    if (!first) {
      // A named initiation: GCC 12 destroys lambda temporaries in co_await operands twice.
      auto wait = [this, peer](auto handler) {
        // The lock closes the gap between finding a dial and joining it. Either the entry is still
        // there and the leader will collect this handler, or it is gone and the outcome is already
        // visible in the connection table.
        std::unique_lock lk(mu_);
        auto it = dialing_.find(peer);
        if (it != dialing_.end()) {
          it->second.emplace_back(std::move(handler));
          return;
        }
        // bestConnection() takes mu_ itself, and a std::mutex locked twice by one thread
        // deadlocks.
        lk.unlock();  // the dial finished meanwhile
        auto c = bestConnection(peer, false);
        auto r = c ? zv::Result<ConnectionPtr>(c)
                   : zv::Result<ConnectionPtr>(zv::makeError(
                         zv::Errc::kClosed, "concurrent dial to " + peer.toBase58() + " failed"));
        resumeLater(DialWaiter(std::move(handler)), std::move(r));
      };
      co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                              void(zv::Result<ConnectionPtr>)>(std::move(wait),
                                                                               asio::use_awaitable);
    }
    // On success the connection is adopted inside this call, before the entry is removed below. A
    // caller that then finds no entry can therefore find the connection.
    auto r = co_await dialAddrs(peer, std::move(addrs), deadline);
    std::list<DialWaiter> waiters;
    {
      std::lock_guard lk(mu_);
      if (auto it = dialing_.find(peer); it != dialing_.end()) {
        // The waiters are taken and the entry erased in one locked step, so no handler can be
        // added to a list that nobody will resume. They are resumed after the lock is released.
        waiters.splice(waiters.end(), it->second);
        dialing_.erase(it);
      }
    }
    // Each waiter gets its own copy of the result, and this caller returns the original.
    for (auto& w : waiters) resumeLater(std::move(w), r);
    co_return r;
  }

  // Filters the addresses, orders them, races them, records the outcome in the back-off table and
  // adopts the winner. It does not look at dialing_, which is why connectWith() can use it for a
  // forced dial next to another.
  Task<zv::Result<ConnectionPtr>> dialAddrs(PeerId peer, std::vector<Multiaddr> addrs,
                                            Clock::time_point deadline) {
    if (addrs.empty()) addrs = peerStore_.addrs(peer);
    if (addrs.empty()) {
      co_return zv::makeError(zv::Errc::kNotFound, "no addresses for peer " + peer.toBase58());
    }
    std::vector<DialPlan> plan;
    bool backedOff = false;
    for (auto& a : addrs) {
      if (dialBackedOff(peer, a)) {
        backedOff = true;
        continue;
      }
      // An address no transport can dial is dropped quietly; it is an error only if nothing
      // remains in the plan.
      if (auto t = transportFor(a, false)) plan.push_back({std::move(t), std::move(a)});
    }
    if (plan.empty()) {
      // One held-back address is enough to report the back-off, even if the others failed for want
      // of a transport: it tells the caller that a later attempt may work.
      auto why = backedOff ? zv::makeError(zv::Errc::kFailed, "dial backoff")
                           : zv::makeError(zv::Errc::kUnsupported, "no transport for any address");
      co_return zv::wrap(std::move(why), "failed to dial " + peer.toBase58());
    }
    // Direct addresses start first; a relayed one only a stagger later, so a relay's circuit
    // (often limited in bytes and time) never wins the race against a direct address that
    // answers at once.
    std::stable_partition(plan.begin(), plan.end(),
                          [](const DialPlan& d) { return !d.addr.hasProtocol(ma::kP2pCircuit); });
    // Each race gets its own strand, so its state needs no mutex even when several threads run the
    // executor.
    auto strand = asio::make_strand(ex_);
    // Shared because cancelled dials may still be finishing after the race returns. runDial() adds
    // nothing once the race is decided, so the list is stable when it is read below.
    auto failed = std::make_shared<std::vector<Multiaddr>>();
    auto race = raceDials(peer, std::move(plan), deadline, opts_.dialStagger, failed);
    auto c = co_await detail::runOn(strand, std::move(race));
    // Failures are recorded only when the whole dial failed. One success clears the peer's entries
    // instead, including those of addresses that lost in this very race.
    if (opts_.dialBackoff) {
      if (c) {
        backoff_.clear(peer);
      } else {
        for (const auto& a : *failed) backoff_.failed(peer, a);
      }
    }
    if (!c) co_return zv::wrap(std::move(c).error(), "failed to dial " + peer.toBase58());
    // Adopted before returning, so that connect() can resume its waiters with a connection that is
    // already in the table and started.
    adopt(*c);
    co_return c;
  }

  void addConnection(ConnectionPtr c) override { adopt(std::move(c)); }

  // Reuses the best open connection that the options permit and dials only when the peer has none
  // at all.
  Task<zv::Result<StreamPtr>> newStream(const PeerId& peer, std::vector<std::string> protocols,
                                        NewStreamOptions o) override {
    auto c = bestConnection(peer, o.allowLimited);
    if (!c) {
      // A limited connection exists but this stream may not use it. The call fails at once instead
      // of starting a dial behind the caller's back.
      if (bestConnection(peer, true)) {
        co_return zv::makeError(zv::Errc::kDenied, "only a limited connection to " +
                                                       peer.toBase58() +
                                                       " and the stream does not allow one");
      }
      // An empty list makes dialAddrs() fall back to the addresses in the peer store.
      std::vector<Multiaddr> none;
      auto dialed = co_await connect(peer, std::move(none), o.deadline);
      if (!dialed) co_return std::move(dialed).error();
      // The new connection may have come through a relay and be limited; newStreamOn() checks that
      // again.
      c = *dialed;
    }
    co_return co_await newStreamOn(c, std::move(protocols), o);
  }

  Task<zv::Result<StreamPtr>> newStreamOn(const ConnectionPtr& c,
                                          std::vector<std::string> protocols,
                                          NewStreamOptions o) override {
    if (protocols.empty()) co_return zv::makeError(zv::Errc::kInvalid, "no protocol to open");
    if (c->limited() && !o.allowLimited) {
      co_return zv::makeError(zv::Errc::kDenied, "limited connection: stream not allowed");
    }
    auto s = co_await c->openStream(o.deadline);
    if (!s) co_return std::move(s).error();
    auto& stream = *s;
    // The caller's deadline covers opening and negotiation. It is lifted once a protocol is
    // agreed, so users of the stream such as ping() have to set their own.
    stream->setDeadline(o.deadline);
    multistream::DialerNegotiator neg(std::move(protocols));
    auto agreed = co_await negotiateOn(*stream, neg);
    if (!agreed) {
      // A stream whose negotiation failed is in an unknown state, so it is reset rather than
      // closed in an orderly way.
      stream->reset();
      co_return std::move(agreed).error();
    }
    stream->setDeadline(kNoDeadline);
    stream->setProtocol(std::move(*agreed));
    co_return stream;
  }

  void setStreamHandler(std::string protocol, StreamHandler h, HandlerOptions o) override {
    bool added;
    {
      std::lock_guard lk(mu_);
      // The handler sits behind a shared_ptr so that handleInbound() can go on running its copy of
      // the entry after the handler has been replaced or removed.
      auto [it, inserted] = handlers_.insert_or_assign(
          std::move(protocol), HandlerEntry{std::make_shared<StreamHandler>(std::move(h)), o});
      added = inserted;
    }
    // Replacing a handler leaves the list of names unchanged, so only a new name is worth telling
    // peers about.
    if (added) schedulePush();
  }
  void removeStreamHandler(const std::string& protocol) override {
    bool removed;
    {
      std::lock_guard lk(mu_);
      removed = handlers_.erase(protocol) > 0;
    }
    if (removed) schedulePush();
  }
  // The names come out in the map's sorted order, so the same set of protocols compares equal in
  // Advertised whatever the order of registration.
  std::vector<std::string> protocols() const override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [p, h] : handlers_) out.push_back(p);
    return out;
  }

  // A snapshot: it can contain connections that have closed but have not yet passed through
  // forget().
  std::vector<ConnectionPtr> connections() const override {
    std::lock_guard lk(mu_);
    std::vector<ConnectionPtr> out;
    for (auto& [p, cs] : conns_) out.insert(out.end(), cs.begin(), cs.end());
    return out;
  }
  std::vector<ConnectionPtr> connectionsToPeer(const PeerId& peer) const override {
    std::lock_guard lk(mu_);
    auto it = conns_.find(peer);
    return it == conns_.end() ? std::vector<ConnectionPtr>{} : it->second;
  }
  // One open unlimited connection decides the answer whatever its place in the list. A limited one
  // is just noted, so relayed plus direct gives kConnected in either order.
  Connectedness connectedness(const PeerId& peer) const override {
    auto cs = connectionsToPeer(peer);
    bool limited = false;
    for (auto& c : cs) {
      if (c->isClosed()) continue;
      if (!c->limited()) return Connectedness::kConnected;
      limited = true;
    }
    return limited ? Connectedness::kLimited : Connectedness::kNotConnected;
  }
  void closePeer(const PeerId& peer) override {
    // Walks a copy without holding mu_, because a closing connection reports to forget(), which
    // locks mu_ and erases from the original list.
    for (auto& c : connectionsToPeer(peer)) c->close();
  }

  // Returns the token that unsubscribe() needs. Tokens count up from 1, so a caller can use 0 for
  // "not subscribed".
  uint64_t subscribe(Notifiee n) override {
    std::lock_guard lk(mu_);
    auto token = nextToken_++;
    notifiees_[token] = std::move(n);
    return token;
  }
  // Notices are sent from a copy of the table, so a round already under way can still call this
  // subscriber after the call returns.
  void unsubscribe(uint64_t token) override {
    std::lock_guard lk(mu_);
    notifiees_.erase(token);
  }

  Task<zv::Result<std::chrono::nanoseconds>> ping(const PeerId& peer,
                                                  Clock::time_point deadline) override {
    std::vector<std::string> protos(1, std::string(kPingProtocol));
    NewStreamOptions so{.deadline = deadline, .allowLimited = true};
    auto s = co_await newStream(peer, std::move(protos), so);
    if (!s) co_return std::move(s).error();
    auto& stream = *s;
    stream->setDeadline(deadline);
    Bytes challenge = randomBytes(kPingSize);
    // The clock starts after the stream has been negotiated, so the result covers one write and
    // its echo, not the set-up.
    auto start = Clock::now();
    auto st = co_await stream->write(challenge);
    Bytes echo(kPingSize);
    // The read runs only if the write succeeded, and its status replaces the write's, so both
    // failures share the one exit below.
    if (st) st = co_await readExact(*stream, echo);
    if (!st) {
      stream->reset();
      co_return zv::wrap(std::move(st).error(), "ping");
    }
    auto rtt = Clock::now() - start;
    stream->close();
    if (echo != challenge) co_return zv::makeError(zv::Errc::kProtocol, "ping: wrong echo");
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
  }

  // Works once: later calls, including the one from the destructor, return at the flag. The lists
  // are copied so that nothing is closed under mu_, which the callbacks of a closing connection
  // need.
  void close() override {
    std::vector<TransportPtr> ts;
    std::vector<ConnectionPtr> cs;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      ts = transports_;
      for (auto& [p, v] : conns_) cs.insert(cs.end(), v.begin(), v.end());
    }
    // Transports go first so that listening ends before the connections are closed. One that still
    // slips through is closed by adopt(), which sees closed_.
    for (auto& t : ts) t->close();
    for (auto& c : cs) c->close();
  }

 private:
  using DialWaiter = asio::any_completion_handler<void(zv::Result<ConnectionPtr>)>;

  // Resumes a waiting coroutine on its own executor, after the current handler.
  void resumeLater(DialWaiter w, zv::Result<ConnectionPtr> r) {
    // Posted rather than called, because connect() may get here while the waiting coroutine is
    // still suspending, and a completion handler must not run inside its own initiation.
    asio::post(ex_, [fallback = ex_, w = std::move(w), r = std::move(r)]() mutable {
      // The executor is looked up while w is still intact; the next statement moves it away. A
      // handler without one of its own runs on ex_.
      auto ex = asio::get_associated_executor(w, fallback);
      ex.execute([w = std::move(w), r = std::move(r)]() mutable { std::move(w)(std::move(r)); });
    });
  }

  struct DialPlan {
    TransportPtr transport;
    Multiaddr addr;
  };

  // The state of one staggered dial. Every field is touched only on the race's strand.
  struct DialRace {
    explicit DialRace(asio::any_io_executor strand) : wake(std::move(strand)) {}
    asio::steady_timer wake;  // the race sleeps on it; a finished dial cancels it
    zv::ContextPtr cancel = zv::Context::root();
    // Counts dials that were started and have not returned, which is what kMaxParallelDials
    // limits.
    std::size_t running = 0;
    bool decided = false;  // a winner was taken or the race gave up
    ConnectionPtr winner;
    // Each failure overwrites the one before, so a race without a winner reports the most recent.
    std::optional<zv::Error> lastError;
    std::shared_ptr<std::vector<Multiaddr>> failed;
  };

  // Runs on a strand. Returns the first connection any dial yields; cancels the rest.
  // `failed` collects the addresses whose dial failed on its own (not cancelled by the race).
  static Task<zv::Result<ConnectionPtr>> raceDials(PeerId peer, std::vector<DialPlan> plan,
                                                   Clock::time_point deadline,
                                                   Clock::duration stagger,
                                                   std::shared_ptr<std::vector<Multiaddr>> failed) {
    // dialAddrs() runs this coroutine on the strand, so its own executor is that strand, and the
    // dials spawned on it cannot run at the same moment as this loop.
    auto strand = co_await asio::this_coro::executor;
    auto race = std::make_shared<DialRace>(strand);
    race->failed = std::move(failed);
    std::size_t next = 0;
    auto nextStart = Clock::now();
    bool timedOut = false;
    for (;;) {
      // The winner is checked before the clock, so a connection made just as the deadline passes
      // still counts.
      if (race->winner) break;
      auto now = Clock::now();
      if (now >= deadline) {
        timedOut = true;
        break;
      }
      bool more = next < plan.size();
      if (!more && race->running == 0) break;  // every address failed
      bool room = more && race->running < kMaxParallelDials;
      // A dial starts at once when none is running, otherwise when the stagger has passed. With a
      // stagger of 250 ms, A starts at 0; if it fails at 40 ms, B starts then, and C follows at
      // 290 ms while B is still trying.
      if (room && (race->running == 0 || now >= nextStart)) {
        DialOptions o;
        o.expectedPeer = peer;
        o.deadline = deadline;
        o.cancel = race->cancel;
        // Counted before the coroutine has begun, so the loop cannot take a dial that is merely
        // queued for one that has ended.
        ++race->running;
        auto& p = plan[next++];
        asio::co_spawn(strand, runDial(race, p.transport, std::move(p.addr), std::move(o)),
                       asio::detached);
        nextStart = now + stagger;
        continue;
      }
      // Sleep until the next start is due, the deadline, or a dial finishes.
      race->wake.expires_at(room ? std::min(nextStart, deadline) : deadline);
      // as_tuple turns a cancelled wait into an ordinary result instead of an exception. Why the
      // wait ended does not matter, as the loop looks at the state again. No wake-up is lost in
      // between, since a finishing dial needs this same strand.
      co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Set before cancelling, so that runDial() can tell a dial stopped by the race from one that
    // failed by itself and leaves the former out of the back-off.
    race->decided = true;
    race->cancel->cancel("another dial won");
    if (race->winner) co_return race->winner;
    // Running out of time outranks an earlier dial error. Otherwise the last dial's own error is
    // returned.
    if (timedOut || !race->lastError) {
      co_return zv::makeError(zv::Errc::kTimeout, "dial deadline reached");
    }
    co_return *race->lastError;
  }

  // Performs one dial and reports it to the race. It shares ownership of the state because it may
  // return after raceDials() has finished.
  static Task<void> runDial(std::shared_ptr<DialRace> race, TransportPtr t, Multiaddr addr,
                            DialOptions o) {
    auto c = co_await t->dial(addr, std::move(o));
    // Back on the race's strand.
    --race->running;
    if (!c) {
      // The errors of dials we cancelled say nothing about the peer.
      if (!race->decided) {
        race->lastError = std::move(c).error();
        if (race->failed) race->failed->push_back(addr);
      }
    } else if (race->decided || race->winner) {
      (*c)->close();  // the race is over: a late connection is not wanted
    } else {
      race->winner = *c;
    }
    // Done for success and failure alike, since either can change what the loop does next. If the
    // race has ended, nobody is waiting and the cancel does nothing.
    race->wake.cancel();
  }

  struct HandlerEntry {
    std::shared_ptr<StreamHandler> fn;
    HandlerOptions opts;
  };

  // What we advertise (as told to a peer).
  struct Advertised {
    std::vector<std::string> protocols;
    std::vector<Multiaddr> addrs;
    // The comparison includes order: the same addresses in a different order count as a change and
    // lead to a push.
    bool operator==(const Advertised&) const = default;
  };

  // Callers work on this copy so that transport methods are called without mu_ held.
  std::vector<TransportPtr> transportsCopy() const {
    std::lock_guard lk(mu_);
    return transports_;
  }

  // The flag selects which ability is asked for, listening or dialing. The first match wins, and
  // null means that no transport fits.
  TransportPtr transportFor(const Multiaddr& a, bool listen) const {
    for (auto& t : transportsCopy()) {
      if (listen ? t->canListen(a) : t->canDial(a)) return t;
    }
    return nullptr;
  }

  // Returns the first open unlimited connection. Failing that, it gives the first open limited one
  // if the caller allows it, else null.
  ConnectionPtr bestConnection(const PeerId& peer, bool allowLimited) const {
    ConnectionPtr limited;
    for (auto& c : connectionsToPeer(peer)) {
      if (c->isClosed()) continue;
      if (!c->limited()) return c;
      if (allowLimited && !limited) limited = c;
    }
    return limited;
  }

  // Subscribers are called from this copy with mu_ free, so they may subscribe, unsubscribe or use
  // the host from within a notice.
  std::vector<Notifiee> notifieesCopy() const {
    std::lock_guard lk(mu_);
    std::vector<Notifiee> out;
    for (auto& [t, n] : notifiees_) out.push_back(n);
    return out;
  }

  void adopt(ConnectionPtr c) {
    {
      std::lock_guard lk(mu_);
      // A connection that completes after close() is closed here without being started or
      // announced, so none outlives the shutdown unnoticed.
      if (closed_) {
        c->close();
        return;
      }
      auto& v = conns_[c->remotePeer()];
      // A connection handed in twice is not started or announced again. The entry made by the line
      // above cannot stay empty either: it already holds c or receives it next.
      if (std::find(v.begin(), v.end(), c) != v.end()) return;
      v.push_back(c);
      // Under mu_, like forget(): the store sees connects and disconnects in their order.
      if (v.size() == 1) peerStore_.setConnected(c->remotePeer(), true);
      // Having dialed the address directly proves that it can be dialed. An inbound connection
      // proves nothing of the kind about its remote address.
      if (c->direction() == Direction::kOutbound && !c->limited()) {
        peerStore_.addAddrs(c->remotePeer(), {c->remoteAddr()}, kConnectedAddrTTL);
      }
    }
    // Both callbacks below are handed to the connection, so they hold weak pointers and keep
    // neither it nor the host alive.
    std::weak_ptr<HostImpl> weak = shared_from_this();
    std::weak_ptr<Connection> weakConn = c;
    // Started after it is in the table, so if it ends right away forget() finds it, and outside
    // mu_, which both callbacks may need.
    c->start(
        [weak, weakConn](StreamPtr s) {
          auto self = weak.lock();
          auto conn = weakConn.lock();
          if (!self || !conn) return;
          asio::co_spawn(self->ex_, self->handleInbound(self, conn, std::move(s)), asio::detached);
        },
        [weak, weakConn](const zv::Error&) {
          auto self = weak.lock();
          auto conn = weakConn.lock();
          if (self && conn) self->forget(conn);
        });
    for (auto& n : notifieesCopy()) {
      if (n.connected) n.connected(c);
    }
    // Runs in the background, so users are told of the connection before its agent and protocols
    // are known; the identified notice follows later.
    if (opts_.identifyOnConnect) {
      asio::co_spawn(ex_, runIdentify(shared_from_this(), c), asio::detached);
    }
  }

  // Undoes adopt(). A connection that is not in the table is ignored, so the disconnected notice
  // goes out once for each removal.
  void forget(const ConnectionPtr& c) {
    {
      std::lock_guard lk(mu_);
      auto it = conns_.find(c->remotePeer());
      if (it == conns_.end()) return;
      auto& v = it->second;
      auto pos = std::find(v.begin(), v.end(), c);
      if (pos == v.end()) return;
      v.erase(pos);
      if (v.empty()) {
        // The last connection is gone, so what was kept for its duration goes too. Erasing the
        // entry also destroys the vector v refers to, which is why the key is taken from c from
        // here on.
        conns_.erase(it);
        lastObserved_.erase(c->remotePeer());
        told_.erase(c->remotePeer());
        // Addresses held for a connected peer get the shorter lifetime now, so that they can
        // expire.
        peerStore_.updateAddrs(c->remotePeer(), kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
        peerStore_.setConnected(c->remotePeer(), false);
      }
    }
    for (auto& n : notifieesCopy()) {
      if (n.disconnected) n.disconnected(c);
    }
  }

  std::optional<HandlerEntry> handlerFor(const std::string& protocol) const {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(protocol);
    if (it == handlers_.end()) return std::nullopt;
    return it->second;
  }

  // Negotiates a protocol for a stream the peer opened and runs its handler. The host comes in as
  // a parameter, not through this, so that the coroutine can let go of it before the handler
  // starts.
  static Task<void> handleInbound(std::shared_ptr<HostImpl> self, ConnectionPtr conn, StreamPtr s) {
    bool limited = conn->limited();
    // The negotiator lives in this frame until the handler ends. A strong pointer inside it would
    // undo the self.reset() further down.
    std::weak_ptr<HostImpl> weak = self;
    multistream::ListenerNegotiator neg(
        [weak, limited](std::string_view p) {
          auto h = weak.lock();
          if (!h) return false;
          auto e = h->handlerFor(std::string(p));
          // On a limited connection, a protocol whose handler does not allow that is refused just
          // like an unknown one.
          return e && (!limited || e->opts.allowLimited);
        },
        [weak] {
          auto h = weak.lock();
          return h ? h->protocols() : std::vector<std::string>{};
        });
    // Bounds the negotiation so that a peer that opens a stream and stays silent does not hold it
    // for good.
    s->setDeadline(Clock::now() + self->opts_.negotiateTimeout);
    auto agreed = co_await negotiateOn(*s, neg);
    if (!agreed) {
      s->reset();
      co_return;
    }
    // Looked up again because the handler can be removed between the negotiator's check and this
    // point. The entry is a copy that keeps the function alive while it runs.
    auto h = self->handlerFor(*agreed);
    if (!h) {
      s->reset();
      co_return;
    }
    s->setDeadline(kNoDeadline);
    s->setProtocol(std::move(*agreed));
    self.reset();  // a handler may outlive the host's last user
    co_await (*h->fn)(std::move(s));
  }

  // What identify and identify push tell about us (push leaves the observed address out:
  // it is not an answer to anyone's connection).
  pb::Identify ownIdentify(const std::vector<Multiaddr>& listen,
                           const std::vector<std::string>& protos) const {
    pb::Identify msg;
    msg.set_protocolversion(opts_.protocolVersion);
    msg.set_agentversion(opts_.agentVersion);
    auto key = opts_.identity.publicKey().marshal();
    msg.set_publickey(key.data(), key.size());
    for (auto& a : listen) msg.add_listenaddrs(a.bytes().data(), a.bytes().size());
    for (auto& p : protos) msg.add_protocols(p);
    return msg;
  }

  Task<void> answerIdentify(StreamPtr s) {
    auto conn = s->connection();
    // Built before mu_ is taken below, since protocols() and addrs() each lock it themselves.
    Advertised now{protocols(), addrs()};
    auto msg = ownIdentify(now.addrs, now.protocols);
    if (conn) {
      msg.set_observedaddr(conn->remoteAddr().bytes().data(), conn->remoteAddr().bytes().size());
      // Released at the end of this block, ahead of the co_await: a coroutine can resume on
      // another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(mu_);
      // Noted just for a peer still in the table, as forget() would not come again to remove it. A
      // change made after this snapshot differs from it and so leads to a push.
      if (conns_.count(conn->remotePeer())) told_[conn->remotePeer()] = std::move(now);
    }
    s->setDeadline(Clock::now() + opts_.identifyTimeout);
    auto st = co_await writeDelimited(*s, proto::serialize(msg));
    if (st) {
      s->close();
    } else {
      s->reset();
    }
  }

  // Asks a new peer who it is, with one deadline for the whole exchange. Any failure ends the
  // attempt quietly and leaves the connection up.
  static Task<void> runIdentify(std::shared_ptr<HostImpl> self, ConnectionPtr c) {
    auto deadline = Clock::now() + self->opts_.identifyTimeout;
    std::vector<std::string> protos(1, std::string(kIdentifyProtocol));
    NewStreamOptions so{.deadline = deadline, .allowLimited = true};
    auto s = co_await self->newStreamOn(c, std::move(protos), so);
    if (!s) co_return;
    auto stream = *s;
    stream->setDeadline(deadline);
    auto raw = co_await readDelimited(*stream, kMaxIdentifySize);
    stream->close();
    if (!raw) co_return;
    pb::Identify msg;
    if (!proto::parseBounded(msg, *raw, kMaxIdentifySize, "identify message")) co_return;
    self->applyIdentify(c, msg);
    for (auto& n : self->notifieesCopy()) {
      if (n.identified) n.identified(c);
    }
  }

  void applyIdentify(const ConnectionPtr& c, const pb::Identify& msg) {
    const auto& peer = c->remotePeer();
    PeerInfo info;
    // The peer chooses these texts, so at most 256 bytes of each are stored.
    info.agentVersion = msg.agentversion().substr(0, 256);
    info.protocolVersion = msg.protocolversion().substr(0, 256);
    for (auto& p : msg.protocols()) {
      // A name longer than a negotiation message can carry could not be agreed on, so it is
      // skipped; the others are kept.
      if (p.size() <= multistream::kMaxMessageSize) info.protocols.push_back(p);
    }
    if (msg.has_publickey()) {
      // A key that is not the connection's authenticated peer is ignored.
      auto k = PublicKey::unmarshal(asBytes(msg.publickey()));
      if (k && PeerId::fromPublicKey(*k) == peer) info.publicKey = *k;
    }
    std::vector<Multiaddr> listen;
    for (auto& b : msg.listenaddrs()) {
      // An address that does not parse is dropped by itself and does not spoil the rest of the
      // message.
      if (auto a = Multiaddr::fromBytes(asBytes(b))) listen.push_back(*a);
    }
    // Sets the record as a whole, unlike applyPush(), which edits the stored one field by field.
    peerStore_.setInfo(peer, std::move(info));
    if (!c->limited()) {
      // An answer that arrives after the last connection ended must not leave addresses
      // of a connected peer's lifetime (they would never expire).
      std::lock_guard lk(mu_);
      peerStore_.addAddrs(peer, listen, connectedTTLLocked(peer));
    }
    bool newObserved = false;
    if (msg.has_observedaddr()) {
      if (auto a = Multiaddr::fromBytes(asBytes(msg.observedaddr()))) {
        if (a->peerId() == id_) *a = a->withoutPeerId();  // some peers append our id
        std::lock_guard lk(mu_);
        // Kept for each peer whatever kind of address it is; the tests that follow decide just
        // whether it is advertised too.
        lastObserved_[peer] = *a;
        // Public addresses others see us at are worth advertising (behind a NAT, that
        // is the mapping); private and loopback ones we know already.
        if (ma::isPublic(*a) && observed_.size() < 8 &&
            std::find(observed_.begin(), observed_.end(), *a) == observed_.end()) {
          // The list holds at most eight distinct addresses, which bounds what peers can make us
          // advertise.
          observed_.push_back(*a);
          newObserved = true;
        }
      }
    }
    if (newObserved) schedulePush();  // pushed if it passes the address filter
  }

  // Handles a peer's announcement of changes. Subscribers get the updated notice only after the
  // changes have been stored.
  Task<void> answerPush(StreamPtr s) {
    auto conn = s->connection();
    if (!conn) {
      s->reset();
      co_return;
    }
    s->setDeadline(Clock::now() + opts_.identifyTimeout);
    auto raw = co_await readDelimited(*s, kMaxIdentifySize);
    if (!raw) {
      s->reset();
      co_return;
    }
    pb::Identify msg;
    // A refused push is reset, a taken one closed once the peer store has it.
    if (!proto::parseBounded(msg, *raw, kMaxIdentifySize, "identify push") ||
        !applyPush(conn, msg)) {
      s->reset();
      co_return;
    }
    s->close();
    for (auto& n : notifieesCopy()) {
      if (n.updated) n.updated(conn);
    }
  }

  // A push carries only what changed: fields it has replace ours, absent ones stay. (An empty
  // protocol or address list cannot be told from an absent one, so it changes nothing.)
  // False when the push is refused: a key that is not the peer's.
  bool applyPush(const ConnectionPtr& c, const pb::Identify& msg) {
    const auto& peer = c->remotePeer();
    // The key is verified before anything is stored, so a refused push leaves the peer's record
    // untouched.
    std::optional<PublicKey> key;
    if (msg.has_publickey()) {
      auto k = PublicKey::unmarshal(asBytes(msg.publickey()));
      if (!k || !(PeerId::fromPublicKey(*k) == peer)) return false;
      key = *k;
    }
    peerStore_.updateInfo(peer, [&](PeerInfo& info) {
      if (msg.has_agentversion()) info.agentVersion = msg.agentversion().substr(0, 256);
      if (msg.has_protocolversion()) info.protocolVersion = msg.protocolversion().substr(0, 256);
      // If the store has protocols a and b and the push lists just a, then b is gone afterwards,
      // while an agent version missing from the push stays as it was.
      if (msg.protocols_size() > 0) {
        info.protocols.clear();
        for (auto& p : msg.protocols()) {
          if (p.size() <= multistream::kMaxMessageSize) info.protocols.push_back(p);
        }
      }
      if (key) info.publicKey = std::move(key);
    });
    if (msg.listenaddrs_size() > 0 && !c->limited()) {
      std::vector<Multiaddr> listen;
      for (auto& b : msg.listenaddrs()) {
        if (auto a = Multiaddr::fromBytes(asBytes(b))) listen.push_back(*a);
      }
      // The address we reached the peer at stays good while we are connected.
      if (c->direction() == Direction::kOutbound) listen.push_back(c->remoteAddr());
      // Held across the lifetime lookup and the store call, so that forget() cannot end the last
      // connection in between and leave addresses with a connected peer's lifetime.
      std::lock_guard lk(mu_);
      peerStore_.replaceAddrs(peer, listen, connectedTTLLocked(peer), kRecentlyConnectedAddrTTL);
    }
    return true;
  }

  // The lifetime of addresses a peer tells us: while it is connected, until its last
  // connection ends (forget() then shortens them); after, that of a recent connection.
  SteadyClock::duration connectedTTLLocked(const PeerId& peer) const {
    return conns_.count(peer) ? kConnectedAddrTTL : kRecentlyConnectedAddrTTL;
  }

  // Coalesces the changes of the next identifyPushDelay into one push.
  void schedulePush() {
    // exchange() returns the old value, so just the caller that flips the flag from false starts a
    // timer. Ten changes within the delay give one push.
    if (pushScheduled_.exchange(true)) return;
    asio::co_spawn(ex_, delayedPush(weak_from_this(), opts_.identifyPushDelay), asio::detached);
  }

  // Waits with a weak pointer, so a pending push does not keep an otherwise unused host alive.
  static Task<void> delayedPush(std::weak_ptr<HostImpl> weak, Clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (!self) co_return;
    // Cleared before the state is read. A change that comes during pushChanges() then schedules
    // another round; with the order reversed it could be missed.
    self->pushScheduled_ = false;
    self->pushChanges(self);
  }

  // Pushes what we advertise to each connected peer that accepts pushes and last heard
  // something else from us. One connection per peer, relayed ones included. A peer that has
  // not asked who we are yet gets the current state when it does.
  void pushChanges(const std::shared_ptr<HostImpl>& self) {
    Advertised now{protocols(), addrs()};
    std::vector<ConnectionPtr> targets;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      for (auto& [peer, heard] : told_) {
        // Support is taken from what the peer store knows of the peer's protocols. A peer skipped
        // for lacking it keeps its old entry, so it is considered again in the next round.
        if (heard == now || !peerStore_.supports(peer, kIdentifyPushProtocol)) continue;
        auto it = conns_.find(peer);
        if (it == conns_.end()) continue;
        ConnectionPtr best;
        for (auto& c : it->second) {
          if (c->isClosed()) continue;
          // Takes the first open connection and gives it up only for an unlimited one when it is
          // limited itself.
          if (!best || (best->limited() && !c->limited())) best = c;
        }
        if (!best) continue;
        // Marked when the push is queued, so that another round starting before it is sent does
        // not queue the same content again.
        heard = now;
        targets.push_back(std::move(best));
      }
    }
    if (targets.empty()) return;
    // The message is the same for every target, so it is serialized once and shared. It leaves
    // while mu_ is free.
    auto wire =
        std::make_shared<const Bytes>(proto::serialize(ownIdentify(now.addrs, now.protocols)));
    for (auto& c : targets) asio::co_spawn(ex_, sendPush(self, c, wire), asio::detached);
  }

  // Sends one prepared push, bounded by the identify timeout. It reports nothing back: a peer that
  // refuses the stream is simply passed over.
  static Task<void> sendPush(std::shared_ptr<HostImpl> self, ConnectionPtr c,
                             std::shared_ptr<const Bytes> wire) {
    auto deadline = Clock::now() + self->opts_.identifyTimeout;
    std::vector<std::string> protos(1, std::string(kIdentifyPushProtocol));
    NewStreamOptions so{.deadline = deadline, .allowLimited = true};
    auto s = co_await self->newStreamOn(c, std::move(protos), so);
    if (!s) co_return;
    auto stream = *s;
    stream->setDeadline(deadline);
    auto st = co_await writeDelimited(*stream, *wire);
    if (st) {
      stream->close();
    } else {
      stream->reset();
    }
  }

  // One stream serves many pings in turn, each echoed before the next is read. A peer that closes
  // its side makes the read fail, which is the normal way out.
  static Task<void> answerPing(StreamPtr s) {
    std::uint8_t buf[kPingSize];
    for (;;) {
      // An idle ping stream is closed after a minute, as other libp2p hosts do.
      s->setReadDeadline(Clock::now() + std::chrono::seconds(60));
      auto st = co_await readExact(*s, buf);
      if (!st) break;
      st = co_await s->write(BytesView(buf, kPingSize));
      if (!st) break;
    }
    s->close();
  }

  const asio::any_io_executor ex_;
  const HostOptions opts_;
  const PeerId id_;
  // Called with mu_ held in adopt(), forget() and pushChanges(), so nothing that runs inside it,
  // such as an updateInfo() callback, may lock mu_.
  PeerStore peerStore_;
  DialBackoff backoff_;

  // Not recursive: bestConnection(), protocols() and addrs() lock it themselves and must be called
  // without it. It is mutable so that const getters can lock it.
  mutable std::mutex mu_;
  // Fields below: guarded by mu_.
  bool closed_ = false;
  std::vector<TransportPtr> transports_;
  std::map<std::string, HandlerEntry> handlers_;
  // A key exists only while its list is non-empty, so count(peer) answers whether the peer is
  // connected.
  std::unordered_map<PeerId, std::vector<ConnectionPtr>> conns_;
  // Dials under way, with the callers waiting for them (a list: its nodes never move).
  std::unordered_map<PeerId, std::list<DialWaiter>> dialing_;
  std::map<uint64_t, Notifiee> notifiees_;
  uint64_t nextToken_ = 1;
  AddrFilter addrFilter_;
  std::vector<Multiaddr> extraAddrs_;
  // Public addresses of ours as reported by peers, without duplicates; unlike lastObserved_, they
  // are not tied to a peer's connection.
  std::vector<Multiaddr> observed_;
  std::unordered_map<PeerId, Multiaddr> lastObserved_;
  // What each connected peer last heard from us, by identify or push.
  std::unordered_map<PeerId, Advertised> told_;

  // Atomic rather than guarded by mu_, so schedulePush() can be called with or without the lock.
  std::atomic<bool> pushScheduled_{false};
};

}  // namespace

zv::Result<std::shared_ptr<Host>> Host::create(asio::any_io_executor ex, HostOptions opts) {
  // The host's id and its transports are derived from this key, so an empty one is refused before
  // anything is built.
  if (opts.identity.empty()) return zv::makeError(zv::Errc::kInvalid, "host: no identity key");
  auto h = std::make_shared<HostImpl>(std::move(ex), std::move(opts));
  h->init();
  return std::shared_ptr<Host>(h);
}

}  // namespace libp2p
