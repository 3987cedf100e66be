// Each outbound path of the dialer on loopback, with the transports its host really has
// (newPathHost), next to a plain host dialing the listener directly over TCP: the round trip
// of one chat-sized line on a fresh stream (open, send, answer, as a chat line goes) and the
// rate of one 256 MiB stream. The relay paths go through our circuit relay over TCP, QUIC and
// TLS WebSocket; lan (and nat, whose direct connection is the same dial on loopback) connects
// straight to the listener. The relay-wss host here skips the certificate check: loopback has
// no trusted certificate (the path's own host checks it).
//   path_bench [--quick]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "client/dialer/path_host.h"
#include "core/base/context.h"
#include "libp2p/circuit/messages.h"
#include "libp2p/host/host.h"
#include "libp2p/quic/transport.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/websocket/websocket_transport.h"

namespace {

namespace fs = std::filesystem;
using namespace libp2p;
using namespace std::chrono_literals;
using zv::bench::median;
using zv::bench::Runner;
using zv::bench::sink;

constexpr double kMiB = 1024.0 * 1024.0;
const std::string kSink = "/bench/sink/1.0.0";
const std::string kEcho = "/bench/echo/1.0.0";

// Answers one line: reads to the end of the stream and sends it back.
Task<void> echoLine(StreamPtr s) {
  auto line = co_await readToEnd(*s, 64 * 1024);
  if (line) (void)co_await s->write(*line);
  s->close();
}

HostPtr plainHost(Runner& r, const std::vector<std::string>& listen, bool quic, bool ws) {
  HostOptions o;
  o.identity = *PrivateKey::generateEd25519();
  auto h = *Host::create(r.executor(), o);
  if (quic) h->addTransport(quic::makeQuicTransport(h->transportContext()));
  if (ws) {
    h->addTransport(makeWebSocketTransport(h->transportContext(), {.verifyCertificates = false}));
  }
  std::vector<Multiaddr> addrs;
  for (const auto& a : listen) addrs.push_back(*Multiaddr::parse(a));
  if (!addrs.empty() && !h->listen(addrs)) std::abort();
  return h;
}

// Milliseconds for one line of `bytes` on a fresh stream: open, send, read the answer.
Task<double> lineRoundTrip(HostPtr from, PeerId to, std::size_t bytes) {
  const auto start = Clock::now();
  NewStreamOptions so{.deadline = Clock::now() + 10s, .allowLimited = true};
  std::vector<std::string> protocols{kEcho};
  auto s = co_await from->newStream(to, std::move(protocols), so);
  if (!s) co_return -1;
  const Bytes line(bytes, 'x');
  const BytesView view(line);
  if (!co_await (*s)->write(view)) co_return -1;
  (*s)->closeWrite();
  auto back = co_await readToEnd(**s, 64 * 1024);
  (*s)->close();
  if (!back || back->size() != bytes) co_return -1;
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// MiB/s of one stream of `size` bytes to the sink, from the first byte to its count.
Task<double> push(HostPtr from, PeerId to, std::size_t size) {
  NewStreamOptions so{.deadline = Clock::now() + 20s, .allowLimited = true};
  std::vector<std::string> protocols{kSink};
  auto s = co_await from->newStream(to, std::move(protocols), so);
  if (!s) co_return -1;
  Bytes chunk(256 * 1024, 0x5a);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
    if (!co_await (*s)->write(BytesView(chunk.data(), std::min(chunk.size(), size - sent)))) {
      co_return -1;
    }
  }
  (*s)->closeWrite();
  auto reply = co_await readToEnd(**s, 64);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*s)->close();
  if (!reply || std::stoull(std::string(asString(*reply))) != size) co_return -1;
  co_return size / kMiB / secs;
}

struct Figures {
  double lineMs = 0, rate = 0;
  std::string via;
};

Figures measure(Runner& r, const HostPtr& from, const HostPtr& listener,
                const std::vector<Multiaddr>& addrs, std::size_t size, int runs, int lines) {
  Figures f;
  auto c = r.run(from->connect(listener->id(), addrs, Clock::now() + 20s));
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().text.c_str());
    return f;
  }
  f.via = (*c)->remoteAddr().toString();
  std::vector<double> ms, rates;
  for (int i = 0; i < lines; ++i) {
    if (double v = r.run(lineRoundTrip(from, listener->id(), 120)); v > 0) ms.push_back(v);
  }
  for (int i = 0; i < runs; ++i) {
    if (double v = r.run(push(from, listener->id(), size)); v > 0) rates.push_back(v);
  }
  f.lineMs = median(ms);
  f.rate = median(rates);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t size = (quick ? 32 : 256) * 1024 * 1024;
  const int runs = quick ? 1 : 3;
  const int lines = quick ? 20 : 200;

  const fs::path keys = fs::temp_directory_path() / ("zv-path-bench-" + std::to_string(getpid()));
  fs::create_directories(keys);
  Runner listenerRun(2), relayRun(2), dialerRun(2);

  auto listener = plainHost(listenerRun, {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"},
                            /*quic=*/true, /*ws=*/false);
  listener->setStreamHandler(kSink, sink, {.allowLimited = true});
  listener->setStreamHandler(kEcho, echoLine, {.allowLimited = true});
  auto relayHost = plainHost(
      relayRun,
      {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/tcp/0/tls/ws"},
      /*quic=*/true, /*ws=*/true);
  auto hop = relay::HopService::start(relayHost, {.limit = std::nullopt});
  auto listenerRelay = relay::Client::attach(listener);
  auto reserved = listenerRun.run(
      listenerRelay->reserve(relayHost->id(), relayHost->listenAddrs(), Clock::now() + 10s));
  if (!reserved) {
    std::fprintf(stderr, "reserve: %s\n", reserved.error().text.c_str());
    return 1;
  }
  // The circuit through the relay's address of one kind (tcp, quic-v1, tls/ws).
  auto circuitVia = [&](std::string_view kind) {
    for (const auto& a : relayHost->listenAddrs()) {
      const auto t = a.toString();
      const bool match =
          kind == "tcp" ? t.find("/ws") == std::string::npos && t.find("/tcp/") != std::string::npos
          : kind == "quic" ? t.find("/quic-v1") != std::string::npos
                           : t.find("/tls/ws") != std::string::npos;
      if (match) {
        return std::vector<Multiaddr>{relay::circuitAddr(
            a.encapsulate(*Multiaddr::parse("/p2p/" + relayHost->id().toBase58())),
            listener->id())};
      }
    }
    std::abort();
  };
  auto direct = [&](std::string_view kind) {
    std::vector<Multiaddr> out;
    for (const auto& a : listener->listenAddrs()) {
      if ((kind == "quic") == (a.toString().find("/quic-v1") != std::string::npos)) {
        out.push_back(a);
      }
    }
    return out;
  };

  zv::dialer::PathHostEnv env;
  env.executor = dialerRun.executor();
  env.paths = zv::StatePaths::inFolder(keys.string());
  env.ctx = zv::Context::root();
  // The path hosts with their relay clients, kept until the end.
  std::vector<zv::dialer::PathHost> kept;
  std::vector<std::shared_ptr<relay::Client>> clients;
  auto pathHost = [&](const std::string& name) {
    auto made = zv::dialer::newPathHost(name, env);
    if (!made) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), made.error().text.c_str());
      std::abort();
    }
    kept.push_back(*made);
    return made->host;
  };

  std::printf(
      "per path on loopback: a 120-byte line on a fresh stream (median of %d, ms) and "
      "one %zu MiB stream (median of %d, MiB/s):\n",
      lines, size / (1024 * 1024), runs);
  struct Row {
    std::string name;
    HostPtr host;
    std::vector<Multiaddr> addrs;
  };
  std::vector<Row> rows;
  rows.push_back({"direct stack", plainHost(dialerRun, {}, false, false), direct("tcp")});
  rows.push_back({"relay-tcp", pathHost("relay-tcp"), circuitVia("tcp")});
  rows.push_back({"relay-udp", pathHost("relay-udp"), circuitVia("quic")});
  {
    auto wss = plainHost(dialerRun, {}, false, /*ws=*/true);
    clients.push_back(relay::Client::attach(wss));
    rows.push_back({"relay-wss", wss, circuitVia("wss")});
  }
  rows.push_back({"lan/nat tcp", pathHost("lan"), direct("tcp")});
  rows.push_back({"lan/nat quic", pathHost("lan"), direct("quic")});
  double base = 0;
  for (auto& row : rows) {
    const Figures f = measure(dialerRun, row.host, listener, row.addrs, size, runs, lines);
    if (base == 0) base = f.rate;
    std::printf("  %-13s line %6.2f ms  stream %7.0f MiB/s (%.2f of direct)  via %s\n",
                row.name.c_str(), f.lineMs, f.rate, base > 0 ? f.rate / base : 0, f.via.c_str());
    row.host->close();
  }
  for (auto& p : kept) p.close();
  hop->stop();
  listener->close();
  relayHost->close();
  std::error_code ec;
  fs::remove_all(keys, ec);
  return 0;
}
