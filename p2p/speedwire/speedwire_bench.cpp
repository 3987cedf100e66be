// Throughput of the answering side over an in-memory stream pair: what the protocol code
// itself costs per byte, without sockets or encryption.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/speedwire/memory_stream.h"
#include "p2p/speedwire/speedwire.h"

namespace {

namespace asio = boost::asio;
namespace sw = zv::speedwire;

// Every iteration builds its own context, because run() leaves an io_context stopped once its work
// is done. That setup sits inside the timed loop, so its cost is part of the figure.
void BM_SizedUpload(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    asio::io_context ioc;
    auto [a, b] = sw::memoryStreamPair();
    // The stream and the count go in as parameters, not captures: the coroutine frame keeps copies
    // of its parameters, while captures would die with the temporary lambda at the end of this
    // statement.
    asio::co_spawn(
        ioc,
        [](libp2p::StreamPtr s, std::uint64_t n) -> libp2p::Task<void> {
          (void)co_await sw::runUpload(*s, n, nullptr);
          s->close();
        }(a, count),
        asio::detached);
    asio::co_spawn(
        ioc,
        [](libp2p::StreamPtr s) -> libp2p::Task<void> {
          (void)co_await sw::ServeSized(*s, nullptr);
          s->close();
        }(b),
        asio::detached);
    ioc.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_SizedUpload)->Arg(16 << 20);

void BM_ProbeFrames(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 7);
  for (auto _ : state) {
    asio::io_context ioc;
    auto [a, b] = sw::memoryStreamPair();
    asio::co_spawn(
        ioc,
        [](libp2p::StreamPtr s, std::span<const std::uint8_t> p) -> libp2p::Task<void> {
          // Sixteen rounds share one stream. The span stays valid because payload outlives
          // ioc.run().
          for (int i = 0; i < 16; ++i) (void)co_await sw::runProbeFrame(*s, p, true);
          s->close();
        }(a, payload),
        asio::detached);
    asio::co_spawn(
        ioc,
        [](libp2p::StreamPtr s) -> libp2p::Task<void> {
          // The loop ends on the first false status, so the caller's close is what lets run()
          // return.
          while (co_await sw::serveProbeFrame(*s, true, nullptr)) {
          }
          s->close();
        }(b),
        asio::detached);
    ioc.run();
  }
  // Counts size payload bytes per round and leaves out the frame headers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 16 * size));
}
BENCHMARK(BM_ProbeFrames)->Arg(16384)->Arg(1 << 20);

}  // namespace
