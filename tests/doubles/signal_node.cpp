/*
 * Answers registry requests on libp2p streams and pushes roster changes to other peers. For each
 * incoming stream the handler runs answer, which reads one line, decodes it, passes it to the
 * registry, journals request and reply, waits if a switch says so and writes the reply. Pushes
 * returned by the registry start after that, as detached coroutines which each open a stream of
 * their own. The registry, switches and journal are held by reference and must outlive both the
 * handlers and the pushes.
 */
#include "tests/doubles/signal_node.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json/record.h"

namespace zv::doubles {
namespace {

namespace asio = boost::asio;
using libp2p::Task;

// Runs detached after answer has moved on, so it owns the order and shares the host. A peer id
// that does not parse ends it without a journal entry; addresses that do not parse are dropped one
// by one.
Task<void> pushRoster(libp2p::HostPtr host, RosterPushOrder order, Journal& journal) {
  auto peer = libp2p::PeerId::parse(order.peer);
  if (!peer) co_return;
  std::vector<libp2p::Multiaddr> addrs;
  for (const auto& a : order.addrs) {
    if (auto m = libp2p::Multiaddr::parse(a)) addrs.push_back(std::move(*m));
  }
  if (!addrs.empty()) host->peerStore().addAddrs(*peer, addrs, std::chrono::minutes(10));
  // One deadline covers opening the stream and writing to it, so a push to an unreachable peer
  // ends after about 15 s.
  auto deadline = libp2p::Clock::now() + std::chrono::seconds(15);
  std::vector<std::string> protocols{std::string(kRosterPushProtocol)};
  libp2p::NewStreamOptions opts{.deadline = deadline, .allowLimited = true};
  auto s = co_await host->newStream(*peer, std::move(protocols), opts);
  Json fields = Json::object();
  fields["push_to"] = order.peer;
  fields["push"] = wire::toJson(order.push);
  if (!s) {
    fields["error"] = s.error().text;
    journal.record("rosterpush", std::move(fields));
    co_return;
  }
  (*s)->setDeadline(deadline);
  auto line = json::MarshalLine(wire::toJson(order.push));
  auto st = co_await (*s)->write(libp2p::asBytes(line));
  if (!st) fields["error"] = st.error().text;
  (*s)->close();
  journal.record("rosterpush", std::move(fields));
}

Task<void> answer(libp2p::HostPtr host, libp2p::StreamPtr s, Registry& registry, Switches& switches,
                  Journal& journal) {
  s->setDeadline(libp2p::Clock::now() + std::chrono::seconds(60));
  auto conn = s->connection();
  Caller caller;
  caller.peer = conn ? conn->remotePeer().toBase58() : "";
  caller.observed = conn ? conn->remoteAddr().toString() : "";

  Json fields = Json::object();
  fields["peer"] = caller.peer;
  fields["observed"] = caller.observed;
  wire::RegistryResp resp;
  std::vector<RosterPushOrder> pushes;
  auto line = co_await readLine(*s, kMaxRequestBytes);
  Json sw = switches.snapshot();
  // A request that cannot be read is journalled and the stream reset, with no reply. One that was
  // read but does not decode gets a "bad request" reply below.
  if (!line) {
    fields["error"] = line.error().text;
    journal.record("signal", std::move(fields));
    s->reset();
    co_return;
  }
  auto parsed = json::Parse(*line);
  wire::RegistryReq req;
  Status decoded = parsed ? wire::fromJson(*parsed, req) : Status(parsed.error());
  if (parsed) fields["req"] = *parsed;
  if (!decoded) {
    resp.ok = false;
    resp.err = "bad request: " + decoded.error().text;
  } else {
    auto out = registry.handle(req, caller, sw);
    resp = std::move(out.resp);
    pushes = std::move(out.pushes);
  }
  fields["resp"] = wire::toJson(resp);
  // Recorded before the delay and the write, so the entry exists even when the caller has given up
  // waiting.
  journal.record("signal", std::move(fields));

  if (auto d = sw.find("delay_ms"); d != sw.end() && d->is_object()) {
    // The delay is looked up by command: {"where": 3000} holds "where" back for 3 s and leaves
    // other commands at 0.
    int ms = d->value(req.cmd, 0);
    if (ms > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  auto st = co_await s->write(libp2p::asBytes(json::MarshalLine(wire::toJson(resp))));
  if (st) {
    s->close();
  } else {
    s->reset();
  }
  // Pushes start only after the reply was attempted, and also when writing it failed, since the
  // registry has already handled the request.
  auto ex = co_await asio::this_coro::executor;
  for (auto& p : pushes)
    asio::co_spawn(ex, pushRoster(host, std::move(p), journal), asio::detached);
}

}  // namespace

// The limit is checked after each chunk without a line feed, which keeps the buffer within the
// limit plus one 4096-byte read. Bytes behind the line feed in the same chunk are dropped, so use
// this only where nothing of interest follows the line.
Task<Result<std::string>> readLine(libp2p::Stream& s, std::size_t limit) {
  std::string line;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) {
      if (line.empty()) co_return makeError(Errc::kClosed, "stream ended before a request");
      co_return line;
    }
    std::string_view got(reinterpret_cast<const char*>(buf.data()), *n);
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl));
      co_return line;
    }
    line.append(got);
    if (line.size() > limit) co_return makeError(Errc::kTooLarge, "request line too long");
  }
}

void serveRegistry(const libp2p::HostPtr& host, Registry& registry, Switches& switches,
                   Journal& journal) {
  // The host stores this handler, so a shared pointer in it would make the host keep itself alive.
  std::weak_ptr<libp2p::Host> weak = host;
  host->setStreamHandler(std::string(kRegistryProtocol),
                         [weak, &registry, &switches, &journal](libp2p::StreamPtr s) -> Task<void> {
                           auto h = weak.lock();
                           if (!h) co_return;
                           co_await answer(std::move(h), std::move(s), registry, switches, journal);
                         },
                         {.allowLimited = true});
}

}  // namespace zv::doubles
