// Time to the first byte of a conversation thumbnail: the thumbnail route's answer for a
// 12-megapixel photo (4000 x 3000 JPEG), made cold (an empty cache: decode, scale, encode)
// and served from the cache. The photo is made here, once, in a scratch folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "client/media/media_area.h"
#include "client/media/picture_test_util.h"

namespace {

using namespace zv::media;

constexpr std::string_view kPeer = "12D3KooWBenchPeer";

struct Photo {
  Photo() {
    char pattern[] = "/tmp/zv-thumb-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::ofstream(dir / "photo.jpg", std::ios::binary) << test::jpegOf(test::photo(4000, 3000), 90);
  }
  ~Photo() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

Photo& photo() {
  static Photo p;
  return p;
}

MediaDeps deps(const zv::Clock& clock) {
  return MediaDeps{.conversation =
                       [](const AttachmentVisitor& visit) {
                         visit({kPeer, "photo.jpg", false});
                       },
                   .workDir = photo().dir.string(),
                   .clock = clock};
}

const MediaRequest kGet{.http = {.method = "GET"}, .remoteAddr = "127.0.0.1:50000"};

void BM_ThumbnailCold(benchmark::State& state) {
  zv::ManualClock clock;
  (void)photo();  // made once, outside the timing
  for (auto _ : state) {
    MediaArea area(deps(clock));  // an empty cache each time
    Answer a = area.thumb(kGet, kPeer, "photo.jpg");
    if (a.status != 200 || a.header("Content-Type") != "image/jpeg") {
      state.SkipWithError("no thumbnail");
      break;
    }
    benchmark::DoNotOptimize(a.body.data());
  }
}
BENCHMARK(BM_ThumbnailCold)->Unit(benchmark::kMillisecond);

void BM_ThumbnailCached(benchmark::State& state) {
  zv::ManualClock clock;
  MediaArea area(deps(clock));
  (void)area.thumb(kGet, kPeer, "photo.jpg");
  for (auto _ : state) {
    Answer a = area.thumb(kGet, kPeer, "photo.jpg");
    benchmark::DoNotOptimize(a.body.data());
  }
  state.counters["thumb_bytes"] = static_cast<double>(area.thumbs().bytes());
}
BENCHMARK(BM_ThumbnailCached)->Unit(benchmark::kMicrosecond);

}  // namespace
