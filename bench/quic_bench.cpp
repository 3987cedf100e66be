// QUIC v1 next to TCP+Noise+yamux on loopback: one-stream throughput and connection set-up
// (dial to first negotiated stream), C++ to C++, plus js-libp2p sending to us over QUIC when
// the js peers are installed. Prints medians.
//   quic_bench [--quick]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "libp2p/host/host.h"
#include "libp2p/quic/transport.h"
#include "tests/interop/js_peer.h"

namespace {

using namespace libp2p;
using namespace std::chrono_literals;
using zv::bench::hold;
using zv::bench::median;
using zv::bench::Runner;
using zv::bench::sink;

constexpr double kMiB = 1024.0 * 1024.0;
const std::string kSink = "/test/sink/1.0.0";
const std::string kHold = "/test/hold/1.0.0";

// A host on TCP and QUIC (one port) serving the sink and hold protocols.
HostPtr makeHost(Runner& r) {
  HostOptions o;
  o.identity = *PrivateKey::generateEd25519();
  auto h = *Host::create(r.executor(), o);
  if (!quic::listenTcpAndQuic(*h, "127.0.0.1")) std::abort();
  h->setStreamHandler(kSink, sink);
  h->setStreamHandler(kHold, hold);
  return h;
}

Multiaddr addrOf(const HostPtr& h, bool quicAddr) {
  for (const auto& a : h->listenAddrs()) {
    if (quic::isQuicAddr(a) == quicAddr) return a;
  }
  std::abort();
}

// MiB/s of one stream from a to b over the chosen transport.
double throughput(bool overQuic, size_t bytes, int rounds) {
  Runner ra(2), rb(2);
  auto a = makeHost(ra);
  auto b = makeHost(rb);
  if (!ra.run(a->connect(b->id(), {addrOf(b, overQuic)}, Clock::now() + 10s))) std::abort();
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    auto r = ra.run(zv::bench::sendToSink(a, b->id(), kSink, bytes, 120s));
    if (!r) {
      std::fprintf(stderr, "%s throughput: %s\n", overQuic ? "quic" : "tcp",
                   r.error().text.c_str());
      return 0;
    }
    v.push_back(*r);
  }
  a->close();
  b->close();
  return median(v);
}

// Milliseconds from dial to a negotiated stream, fresh connection each round.
double setupMillis(bool overQuic, int rounds) {
  Runner ra(2), rb(2);
  auto a = makeHost(ra);
  auto b = makeHost(rb);
  auto ms = zv::bench::setupMillis(ra, a, b, {addrOf(b, overQuic)}, kHold, rounds);
  a->close();
  b->close();
  return ms;
}

// js-libp2p sending to our sink over QUIC.
double jsToUsOverQuic(size_t bytes, int rounds) {
  ::setenv("ZV_PEER_QUIC", "1", 1);
  auto js = zv::interop::JsPeer::start();
  if (!js) return 0;
  Runner r(2);
  auto h = makeHost(r);
  auto target = addrOf(h, true).toString() + "/p2p/" + h->id().toBase58();
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    auto res =
        (*js)->call({{"cmd", "send"}, {"addr", target}, {"protocol", kSink}, {"size", bytes}});
    if (!res) {
      std::fprintf(stderr, "js quic throughput: %s\n", res.error().text.c_str());
      return 0;
    }
    v.push_back(double((*res)["bytes"]) / kMiB / double((*res)["seconds"]));
  }
  h->close();
  return median(v);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  size_t big = quick ? (256u << 20) : (1024u << 20);
  int rounds = quick ? 1 : 3;

  auto quicRate = throughput(true, big, rounds);
  auto tcpRate = throughput(false, big, rounds);
  double js = 0;
  auto why = zv::interop::unavailableReason();
  if (why.empty()) js = jsToUsOverQuic(quick ? (64u << 20) : (256u << 20), rounds);
  auto quicSetup = setupMillis(true, quick ? 10 : 50);
  auto tcpSetup = setupMillis(false, quick ? 10 : 50);

  std::printf("one stream, loopback, C++ -> C++:\n");
  std::printf("  QUIC v1                %8.0f MiB/s\n", quicRate);
  std::printf("  TCP+Noise+yamux        %8.0f MiB/s   (QUIC/TCP = %.2f)\n", tcpRate,
              tcpRate > 0 ? quicRate / tcpRate : 0);
  if (js > 0) {
    std::printf("  js-libp2p -> C++, QUIC %8.0f MiB/s\n", js);
  } else {
    std::printf("  js-libp2p -> C++, QUIC not measured (%s)\n",
                why.empty() ? "failed" : why.c_str());
  }
  std::printf("connection set-up (dial to first stream ready), median:\n");
  std::printf("  QUIC v1                %8.2f ms\n", quicSetup);
  std::printf("  TCP+Noise+yamux        %8.2f ms\n", tcpSetup);
  return 0;
}
