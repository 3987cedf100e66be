// What logging costs the code that logs: an entry into the session store's buffer, and an
// entry into the uploader's queue (which must never wait for the network).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/logcenter/reporter.h"
#include "core/logcenter/store.h"

namespace {

zv::logcenter::Entry sample() {
  zv::logcenter::Entry e;
  e.time = "2026-01-02T03:04:05.123456789+01:00";
  e.sessionId = "zarvane-20260102-030405-0123456789ab";
  e.component = "halvik.zarvane";
  e.event = "terminal.line";
  e.message = "2026/01/02 03:04:05.123456 [chat] session from 12D3KooW over relay-wss (ok)";
  e.data = {{"stream", "stdlog"}, {"role", "zarvane"}};
  return e;
}

void BM_StoreAppend(benchmark::State& state) {
  auto dir =
      std::filesystem::temp_directory_path() / ("logcenter_bench_" + std::to_string(::getpid()));
  {
    zv::logcenter::Store store(dir.string());
    auto e = sample();
    for (auto _ : state) benchmark::DoNotOptimize(store.Append(e));
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreAppend);

void BM_ReporterQueue(benchmark::State& state) {
  // An endpoint that is never reached: queueing must not wait for it.
  zv::logcenter::Reporter::Options o;
  o.interval = std::chrono::hours(1);
  o.batchSize = 1 << 30;
  o.queueSize = 1 << 30;
  auto r = zv::logcenter::Reporter::New("http://127.0.0.1:9", "halvik.zarvane", "", o);
  auto e = sample();
  for (auto _ : state) r->LogEntry(e);
  state.SetItemsProcessed(state.iterations());
  r.release();  // leave the queue unsent; the process ends after the benchmark
}
BENCHMARK(BM_ReporterQueue);

}  // namespace
