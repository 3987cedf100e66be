/*
 * Lets the blocking signal loop use a coroutine-based libp2p host. Each blocking call builds a
 * task, starts it on the host's executor and sleeps until the result or the end of the context
 * arrives. A registry exchange opens a stream, writes one request line and reads one reply value
 * under a single deadline; the coroutine entry point shares that path without blocking. The loop's
 * dependencies combine these calls with the shared signal facts, which discovery and registration
 * replies update and the connection log reads. Blocking on the executor's own thread could keep
 * the awaited task from running.
 */
#include "client/presence/signal_host.h"

#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "client/presence/signal_log.h"
#include "core/proclog/proclog.h"
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/multiaddr/protocols.h"
#include "p2p/base/p2p.h"

namespace zv::presence {

namespace asio = boost::asio;
namespace ma = libp2p::multiaddr;

namespace {

// Runs a task on the host's executor and waits for it on this (blocking-pool) thread. With a
// context, the wait ends as soon as the context ends (the work itself runs on to its own
// deadline, holding what it uses); the result is then kCancelled.
template <class T>
T runOn(const libp2p::HostPtr& host, libp2p::Task<T> task, const ContextPtr& ctx = nullptr) {
  // Owned jointly by the waiter, the coroutine and the cancel callback, because the coroutine may
  // finish after the waiter has left.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  auto ex = host->transportContext().executor;
  // The task and the shared state are passed as parameters, so they live in the coroutine's frame.
  // Captures would live in the lambda object, which may be gone when the coroutine resumes.
  asio::co_spawn(
      ex,
      [](libp2p::Task<T> t, std::shared_ptr<Shared> sh) -> libp2p::Task<void> {
        T v = co_await std::move(t);
        {
          std::lock_guard lock(sh->mu);
          sh->result.emplace(std::move(v));
        }
        sh->cv.notify_all();
      }(std::move(task), shared),
      asio::detached);
  Context::Registration reg;
  if (ctx) {
    reg = ctx->onCancel([shared] {
      // Taking the lock closes the gap between the waiter's check and its sleep. Without it the
      // notification could fall in between and be lost, and the wait would last until the task
      // ends.
      std::lock_guard lock(shared->mu);
      shared->cv.notify_all();
    });
  }
  std::unique_lock lock(shared->mu);
  // The predicate also covers a context that ended before the callback was registered. With a null
  // context, only the result ends the wait.
  shared->cv.wait(lock, [&] { return shared->result || (ctx && ctx->cancelled()); });
  // Looks at the result first, so a task that finished just as the context ended still delivers
  // its value.
  if (!shared->result) return T(makeError(Errc::kCancelled, "context canceled"));
  return std::move(*shared->result);
}

// Reads one reply value from the stream.
libp2p::Task<Result<std::string>> readReply(libp2p::StreamPtr s) {
  // The scanner lives across reads because a reply may arrive in pieces: a value of 5000 bytes
  // needs at least two reads of this 4096-byte buffer. The loop ends on a complete value, a scan
  // error, a read error or the end of the stream.
  ReplyScanner scanner;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) co_return wrap(n.error(), "read reply");
    if (*n == 0) co_return makeError(Errc::kClosed, "read reply: unexpected end of stream");
    auto end = scanner.feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    if (!end) co_return wrap(end.error(), "read reply");
    if (*end) co_return scanner.value();
  }
}

libp2p::Task<Result<libp2p::StreamPtr>> openRegistryStream(libp2p::HostPtr host, PeerAddrs signal,
                                                           libp2p::Clock::time_point deadline,
                                                           bool allowLimited) {
  // Without addresses the dial relies on what the peer store already knows of this id. Given ones
  // are added with a temporary lifetime.
  if (!signal.addrs.empty()) {
    host->peerStore().addAddrs(signal.id, signal.addrs, libp2p::kTempAddrTTL);
  }
  std::vector<std::string> protocols;
  protocols.emplace_back(kRegistryProtocol);
  libp2p::NewStreamOptions opts;
  opts.deadline = deadline;
  opts.allowLimited = allowLimited;
  auto stream = co_await host->newStream(signal.id, std::move(protocols), opts);
  if (!stream) co_return wrap(stream.error(), "open registry stream");
  co_return *stream;
}

// One exchange; gives the reply value's text. With wantReply false a failure after the
// request went out is no failure: the reply is read only so that the signal finishes before
// the stream closes.
libp2p::Task<Result<std::string>> exchangeTask(libp2p::HostPtr host, PeerAddrs signal,
                                               std::string line, std::chrono::seconds limit,
                                               bool allowLimited, bool wantReply) {
  // Computed once, so that opening, writing and reading share the limit: with 10 s and an opening
  // that took 4 s, 6 s remain for the rest.
  const auto deadline = libp2p::Clock::now() + limit;
  auto stream = co_await openRegistryStream(host, signal, deadline, allowLimited);
  if (!stream) co_return stream.error();
  libp2p::StreamPtr s = *stream;
  // The deadline in the open options covers the opening; the stream needs its own for the write
  // and the reads, or a silent signal could hold the task.
  s->setDeadline(deadline);
  auto w = co_await s->write(
      libp2p::BytesView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!w) {
    // After a failed write the request may be cut short, so the stream is aborted instead of being
    // closed in the normal way.
    s->reset();
    co_return wrap(w.error(), "write request");
  }
  auto value = co_await readReply(s);
  s->close();
  // Drops a failed read as well as a reply. Failures to open or write have already returned above
  // and still reach the caller.
  if (!wantReply) co_return std::string();
  co_return value;
}

}  // namespace

libp2p::Task<Result<wire::RegistryResp>> registryExchange(libp2p::HostPtr host, PeerAddrs signal,
                                                          wire::RegistryReq req,
                                                          std::chrono::seconds limit,
                                                          bool allowLimited) {
  // The task is named: GCC 12 mishandles temporaries inside a co_await expression.
  auto exchanging =
      exchangeTask(std::move(host), std::move(signal), requestLine(req), limit, allowLimited, true);
  auto value = co_await std::move(exchanging);
  if (!value) co_return value.error();
  co_return decodeReply(*value);
}

// A kCancelled result does not mean that the signal missed the request: the exchange runs on after
// the wait ends and may still register.
Result<wire::RegistryResp> HostRegistryLink::exchange(const PeerAddrs& signal,
                                                      const wire::RegistryReq& req,
                                                      std::chrono::seconds limit,
                                                      bool allowLimited) {
  auto value =
      runOn(host_, exchangeTask(host_, signal, requestLine(req), limit, allowLimited, true), ctx_);
  if (!value) return value.error();
  return decodeReply(*value);
}

Status HostRegistryLink::sendIgnoringReply(const PeerAddrs& signal, const wire::RegistryReq& req,
                                           std::chrono::seconds limit, bool allowLimited) {
  // No context is passed, so the goodbye can still go out after the loop's context has ended. The
  // wait is then bounded by `limit` alone.
  auto r = runOn(host_, exchangeTask(host_, signal, requestLine(req), limit, allowLimited, false));
  if (!r) return r.error();
  return {};
}

// The first connection with a recognised transport decides, even if others differ. For example, an
// address ending in /udp/4101/quic-v1 gives "QUIC/UDP".
std::string relayLegTransport(const libp2p::Host& host, const libp2p::PeerId& peer) {
  for (const auto& c : host.connectionsToPeer(peer)) {
    const std::string a = c->remoteAddr().toString();
    if (a.find("/quic") != std::string::npos) return "QUIC/UDP";
    if (a.find("/tcp/") != std::string::npos) return "TCP";
  }
  return "unknown";
}

Status connectTCPFirst(const libp2p::HostPtr& host, const PeerAddrs& peer,
                       SteadyClock::time_point deadline, const ContextPtr& ctx) {
  // The dial keeps its own copies: when ctx ends first it runs on after this call returns.
  auto dial = [](libp2p::HostPtr h, PeerAddrs p,
                 SteadyClock::time_point by) -> libp2p::Task<Status> {
    co_return co_await p2p::ConnectTCPFirst(*h, p.id, p.addrs, by);
  };
  return runOn(host, dial(host, peer, deadline), ctx);
}

Status HostRelayNet::connect(const PeerAddrs& relay, SteadyClock::time_point deadline) {
  return connectTCPFirst(host_, relay, deadline, ctx_);
}

// The deadline bounds the request on the steady clock, while the returned expiry is a wall-clock
// time; the two must not be compared directly.
Result<WallClock::time_point> HostRelayNet::reserve(const PeerAddrs& relay,
                                                    SteadyClock::time_point deadline) {
  auto r = runOn(host_, client_->reserve(relay.id, relay.addrs, deadline), ctx_);
  if (!r) return r.error();
  return r->expire;
}

std::string HostRelayNet::legTransport(const libp2p::PeerId& relay) {
  return relayLegTransport(*host_, relay);
}

// regWake and facts are kept by reference and must outlive this object.
HostLoopDeps::HostLoopDeps(libp2p::HostPtr host, Config cfg, ContextPtr ctx, WakeChannel& regWake,
                           SignalFacts& facts)
    : host_(std::move(host)),
      cfg_(std::move(cfg)),
      ctx_(std::move(ctx)),
      regWake_(regWake),
      facts_(facts) {
  // Captures the address of the SignalFacts itself, not of this object, so a copy of the sinks
  // depends only on the facts staying alive.
  sinks_.noteSignalVersion = [f = &facts_](std::string_view v) { f->noteVersion(v); };
  sinks_.putRoster = cfg_.putRoster;
}

Result<Resolved> HostLoopDeps::discover() {
  return ResolveOnceWithRelays(cfg_.signalFlag, cfg_.webURL, defaultWebGet(), &facts_);
}

std::string HostLoopDeps::signalVersion() { return facts_.version(); }

// DNS names come first and are kept without a public check; IP addresses must pass isPublic. Order
// within each group is kept: private IP, public IP, DNS name becomes DNS name, public IP.
std::vector<libp2p::Multiaddr> HostLoopDeps::publicAddrs(
    const std::vector<libp2p::Multiaddr>& addrs) {
  std::vector<libp2p::Multiaddr> dns, ip;
  for (const auto& a : addrs) {
    if (a.hasProtocol(ma::kDns) || a.hasProtocol(ma::kDns4) || a.hasProtocol(ma::kDns6)) {
      dns.push_back(a);
    } else if (ma::isPublic(a)) {
      ip.push_back(a);
    }
  }
  dns.insert(dns.end(), ip.begin(), ip.end());
  return dns;
}

bool HostLoopDeps::connected(const libp2p::PeerId& peer) {
  return host_->connectedness(peer) == libp2p::Connectedness::kConnected;
}

Status HostLoopDeps::connect(const PeerAddrs& signal, std::chrono::seconds limit) {
  // Turns the relative limit into a fixed point in time, so the TCP attempt and the one with all
  // addresses share it.
  return connectTCPFirst(host_, signal, SteadyClock::now() + limit, ctx_);
}

std::string HostLoopDeps::onConnected(const PeerAddrs& signal) {
  SignalConnFacts f;
  f.label = "listener";
  f.signalPeerId = signal.id.toBase58();
  f.webURL = facts_.webURL();
  f.version = facts_.version();
  std::string route;
  for (const auto& c : host_->connectionsToPeer(signal.id)) {
    f.connAddrs.push_back(c->remoteAddr().toString());
    route += (route.empty() ? "" : " | ") + c->remoteAddr().toString();
  }
  logSignalConn(f);
  // The connection may already have closed again, which leaves the list empty; the line is logged
  // even then.
  return route.empty() ? "(none)" : route;
}

RegisterFacts HostLoopDeps::registerFacts() {
  RegisterFacts f;
  for (const auto& a : host_->addrs()) {
    // Addresses through a relay are left out, so hostAddrs holds the direct ones.
    if (!ma::isCircuit(a)) f.hostAddrs.push_back(a.toString());
  }
  if (cfg_.machineName) f.machineName = cfg_.machineName();
  // Stored as a function, so the system is asked when it is called, not here. The zeroed buffer
  // and the size less one guarantee a terminator even for a cut name; a failure gives a blank.
  f.systemHostName = [] {
    char buf[256] = {};
    return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
  };
  if (cfg_.room) f.room = cfg_.room();
  f.os = cfg_.os;
  if (cfg_.assertion) f.assertion = cfg_.assertion();
  if (cfg_.registration) cfg_.registration(f);
  return f;
}

WakeChannel::WaitEnd HostLoopDeps::wait(std::chrono::seconds d, bool wakeable) {
  return regWake_.wait(ctx_, d, wakeable);
}

}  // namespace zv::presence
