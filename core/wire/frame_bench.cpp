// Frame reading: a stream of small knock-sized frames, and one large frame.
#include <benchmark/benchmark.h>

#include "core/wire/frame.h"

namespace {

void BM_ReadSmallFrames(benchmark::State& state) {
  zv::wire::StringWriter w;
  for (int i = 0; i < 1000; ++i) {
    (void)zv::wire::WriteJSONFrame(
        w, zv::json::Json{{"code", "abc123"}, {"name", "pc"}, {"os", "Linux (amd64)"}});
  }
  for (auto _ : state) {
    // Reading consumes the data, so each iteration builds a new reader at the first frame. The
    // inner loop asks for as many frames as were written, 1000, so the end-of-stream path is not
    // measured.
    zv::wire::MemoryReader r(w.data());
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(zv::wire::ReadJSONFrame(r));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadSmallFrames);

void BM_ReadOneMiBFramePayload(benchmark::State& state) {
  zv::wire::StringWriter w;
  (void)zv::wire::writeFramePayload(w, "\"" + std::string((1 << 20) - 2, 'x') + "\"");
  for (auto _ : state) {
    zv::wire::MemoryReader r(w.data());
    benchmark::DoNotOptimize(zv::wire::readFramePayload(r));
  }
  // The shift multiplies by the payload size: two quotes plus 1,048,574 letters make 1 << 20
  // bytes, and the 4-byte length is left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_ReadOneMiBFramePayload);

}  // namespace
