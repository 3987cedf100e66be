// Throughput of one stream through our circuit relay (hop) and over /ws and /tls/ws, next
// to a direct TCP connection, C++ to C++ on loopback. Each host has its own threads.
//   relay_bench [--quick]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "libp2p/host/host.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/websocket/websocket_transport.h"

namespace {

using namespace libp2p;
using namespace std::chrono_literals;
using zv::bench::Runner;
using zv::bench::sink;

constexpr double kMiB = 1024.0 * 1024.0;
const std::string kSink = "/bench/sink/1.0.0";

// Each host gets a new identity and, besides what Host::create sets up, the WebSocket transport,
// so one helper serves the server, the relay and the clients. A client passes an empty list, which
// also goes to listen(), and a failed listen ends the program.
HostPtr makeHost(Runner& r, const std::vector<std::string>& listen) {
  auto key = PrivateKey::generateEd25519();
  auto h = *Host::create(r.executor(), {.identity = *key});
  // A loopback listener has no certificate that a client could trust, so the /tls/ws dial would
  // fail with the check on.
  h->addTransport(makeWebSocketTransport(h->transportContext(), {.verifyCertificates = false}));
  std::vector<Multiaddr> addrs;
  for (auto& a : listen) addrs.push_back(*Multiaddr::parse(a));
  if (!h->listen(addrs)) std::abort();
  // Streams through the relay may arrive on a connection marked as limited; without this flag the
  // sink could refuse them.
  h->setStreamHandler(kSink, sink, {.allowLimited = true});
  return h;
}

// Seconds to push `size` bytes to `to` over a fresh stream (after connecting through addr).
Task<double> push(HostPtr from, PeerId to, Multiaddr addr, std::size_t size) {
  std::vector<Multiaddr> addrs{addr};
  auto c = co_await from->connect(to, addrs, Clock::now() + 20s);
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().text.c_str());
    co_return -1;
  }
  std::vector<std::string> protos{kSink};
  NewStreamOptions so;
  so.deadline = Clock::now() + 20s;
  so.allowLimited = true;
  // The stream is opened on the connection just returned, not by peer ID, so the bytes take the
  // path that addr names.
  auto s = co_await from->newStreamOn(*c, protos, so);
  if (!s) co_return -1;
  Bytes chunk(256 * 1024, 0x5a);
  // The clock starts once the stream is negotiated, so dialing and handshakes don't count towards
  // the rate.
  const auto start = Clock::now();
  // min() trims the last write when size is no multiple of the chunk; 16 MiB goes out as exactly
  // 64 chunks of 256 KiB.
  for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
    auto w = co_await (*s)->write(BytesView(chunk.data(), std::min(chunk.size(), size - sent)));
    if (!w) co_return -1;
  }
  (*s)->closeWrite();
  // The sink answers with its byte count after the end of the stream. Waiting for it makes the
  // time cover delivery, not just filling local buffers.
  auto reply = co_await readToEnd(**s, 64);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*s)->close();
  if (!reply || std::stoull(std::string(asString(*reply))) != size) co_return -1;
  co_return secs;
}

// Failed runs return -1 and are left out. With an even number left, the upper middle one is taken:
// two rates give index 1, the larger. No successful run gives 0.
double medianRate(Runner& r, HostPtr from, PeerId to, Multiaddr addr, std::size_t size, int runs) {
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    double secs = r.run(push(from, to, addr, size));
    if (secs > 0) rates.push_back(size / kMiB / secs);
  }
  std::sort(rates.begin(), rates.end());
  return rates.empty() ? 0 : rates[rates.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t size = (quick ? 16 : 128) * 1024 * 1024;
  const int runs = quick ? 3 : 5;

  // Declared before the hosts, so these are destroyed after the hosts that run on them.
  Runner serverRun(2), relayRun(2), clientRun(2);
  // Plain TCP has to stay first in this list, because the direct path below takes
  // listenAddrs().at(0).
  auto server = makeHost(serverRun, {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0/ws",
                                     "/ip4/127.0.0.1/tcp/0/tls/ws"});
  auto relayHost = makeHost(relayRun, {"/ip4/127.0.0.1/tcp/0"});
  // Without a limit on the circuit, the relay lets a whole 128 MiB run through.
  auto hop = relay::HopService::start(relayHost, {.limit = std::nullopt});
  auto serverRelay = relay::Client::attach(server);
  // A relay forwards circuits only to a peer that holds a reservation, so this comes before any
  // dial through it.
  auto r = serverRun.run(
      serverRelay->reserve(relayHost->id(), relayHost->listenAddrs(), Clock::now() + 10s));
  if (!r) {
    std::fprintf(stderr, "reserve: %s\n", r.error().text.c_str());
    return 1;
  }

  // "/tls/ws" contains "/ws" too, so a search for the plain kind has to skip addresses with
  // "/tls".
  auto addrOf = [&](std::string_view part, bool noTls) {
    for (auto& a : server->listenAddrs()) {
      auto t = a.toString();
      if (t.find(part) != std::string::npos && (!noTls || t.find("/tls") == std::string::npos))
        return a;
    }
    std::abort();
  };
  const auto tcp = server->listenAddrs().at(0);
  const auto ws = addrOf("/ws", true);
  const auto wss = addrOf("/tls/ws", false);
  const auto circuit =
      relay::circuitAddr(relayHost->listenAddrs().at(0).encapsulate(
                             *Multiaddr::parse("/p2p/" + relayHost->id().toBase58())),
                         server->id());

  std::printf("one stream, %zu MiB per run, median of %d (MiB/s):\n", size / (1024 * 1024), runs);
  struct Path {
    const char* name;
    Multiaddr addr;
  };
  // Direct TCP comes first because its rate becomes the base of the ratios.
  const Path paths[] = {
      {"direct TCP", tcp}, {"/ws", ws}, {"/tls/ws", wss}, {"through our hop", circuit}};
  double base = 0;
  for (const auto& p : paths) {
    // A fresh client host per path, so each one dials over its own kind of connection.
    auto client = makeHost(clientRun, {});
    // Attached before dialing and kept for the whole measurement, since the client host needs it
    // to dial the circuit address.
    auto clientRelay = relay::Client::attach(client);
    double rate = medianRate(clientRun, client, server->id(), p.addr, size, runs);
    if (base == 0) base = rate;
    std::printf("  %-16s %8.0f  (%.2f of direct TCP)\n", p.name, rate, base > 0 ? rate / base : 0);
    client->close();
  }
  hop->stop();
  server->close();
  relayHost->close();
  return 0;
}
