// JSON writing and reading of a register-sized object, the hottest JSON path of the signal loop.
#include <benchmark/benchmark.h>

#include "core/json/gojson.h"

namespace {

// Mixes several of the writer's paths: the hostname holds < > & and so needs escapes, the 16
// addresses make an array of strings, and the 8 relay entries an object of integers.
zv::json::Json sample() {
  zv::json::Json j = {
      {"cmd", "register"}, {"hostname", "office <pc> & co"}, {"os", "Linux (amd64)"}};
  zv::json::Json addrs = zv::json::Json::array();
  for (int i = 0; i < 16; ++i) addrs.push_back("/ip4/192.168.1." + std::to_string(i) + "/tcp/4101");
  j["addrs"] = addrs;
  zv::json::Json rtt = zv::json::Json::object();
  for (int i = 0; i < 8; ++i) rtt["12D3KooWRelay" + std::to_string(i)] = 40 + i;
  j["relay_rtt"] = rtt;
  return j;
}

void BM_Marshal(benchmark::State& state) {
  const auto j = sample();
  for (auto _ : state) benchmark::DoNotOptimize(zv::json::Marshal(j));
}
BENCHMARK(BM_Marshal);

void BM_Parse(benchmark::State& state) {
  // The text is built once before the loop, so only reading is timed.
  const std::string text = zv::json::Marshal(sample());
  for (auto _ : state) benchmark::DoNotOptimize(zv::json::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_MarshalLongString(benchmark::State& state) {
  // A run of 'a' needs no escapes, so writeString copies it in one step; the shift by 20 below
  // counts the same 1048576 bytes per iteration.
  const zv::json::Json j(std::string(1 << 20, 'a'));
  for (auto _ : state) benchmark::DoNotOptimize(zv::json::Marshal(j));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_MarshalLongString);

}  // namespace
