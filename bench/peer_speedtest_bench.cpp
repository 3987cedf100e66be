// The whole-peer speed test ("/api/peers/speedtest": 6 s up, then 6 s down over one stream
// each) between two hosts on loopback, next to the raw rate of one stream of the stack over
// the same kind of connection (256 MiB to a sink, as libp2p_bench measures it). The test should
// see at least 80% of the raw rate.
// As in the program, the testing side's host, its raw send and the test's tasks share one pool
// of threads; the far end has a pool of its own, as another machine would.
//   peer_speedtest_bench [--quick]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/bench_support.h"
#include "client/measure/measure_handlers.h"
#include "client/measure/peer_speedtest.h"
#include "core/runtime/task_group.h"
#include "libp2p/host/host.h"

namespace {

using namespace libp2p;
using namespace std::chrono_literals;
using zv::bench::median;
using zv::bench::Runner;

const std::string kSink = "/bench/sink/1.0.0";

HostPtr makeHost(Runner& r, bool listen) {
  HostOptions o;
  o.identity = *PrivateKey::generateEd25519();
  auto h = *Host::create(r.executor(), o);
  if (listen && !h->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")})) std::abort();
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int runs = quick ? 1 : 5;
  const std::size_t rawSize = (quick ? 32 : 256) * 1024 * 1024;

  Runner peerRun(2), testRun(2);
  zv::TaskGroup tasks(testRun.executor());
  auto peer = makeHost(peerRun, /*listen=*/true);
  zv::measure::measureAnswerer answerer;
  zv::measure::registerMeasureHandlers(*peer, answerer);
  peer->setStreamHandler(kSink, zv::bench::sink);
  auto self = makeHost(testRun, /*listen=*/false);
  if (!testRun.run(self->connect(peer->id(), peer->listenAddrs(), Clock::now() + 10s))) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }

  zv::measure::measureGate gate;
  zv::measure::zvSpeedState speed({
      .tasks = tasks,
      .clock = zv::systemClock(),
      .gate = gate,
      .dial = [self](zv::ContextPtr, PeerId to, std::string, std::vector<std::string> protocols,
                     Clock::time_point deadline) -> Task<zv::Result<zv::node::DialedStream>> {
        auto s = co_await self->newStream(to, std::move(protocols), {.deadline = deadline});
        if (!s) co_return std::move(s).error();
        co_return zv::node::DialedStream{.stream = std::move(*s)};
      },
  });
  // The raw send and the test take turns, so that both see the same load of a shared machine.
  std::vector<double> raw, up, down;
  for (int i = 0; i < runs; ++i) {
    auto r = testRun.run(zv::bench::sendToSink(self, peer->id(), kSink, rawSize, 60s));
    if (r) raw.push_back(*r);
    (void)speed.start(peer->id(), "bench");
    while (speed.running()) std::this_thread::sleep_for(100ms);
    const auto run = speed.snapshot();
    if (run.Phase != "done") {
      std::fprintf(stderr, "speed test: %s %s\n", run.Phase.c_str(), run.Err.c_str());
      continue;
    }
    up.push_back(run.Up);
    down.push_back(run.Down);
  }
  const double base = median(raw);
  std::printf("whole-peer speed test on loopback (median of %d, MiB/s):\n", runs);
  std::printf("  raw one stream  %8.0f\n", base);
  std::printf("  test up         %8.0f  (%.2f of raw)\n", median(up),
              base > 0 ? median(up) / base : 0);
  std::printf("  test down       %8.0f  (%.2f of raw)\n", median(down),
              base > 0 ? median(down) / base : 0);
  self->close();
  peer->close();
  return 0;
}
