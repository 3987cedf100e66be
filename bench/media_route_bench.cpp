// The media routes through the real management server on loopback: time to the first byte
// of a 12-megapixel photo's thumbnail, made cold (a changed file each time, so the cache
// misses) and served from the cache, and the throughput of a large video sent from its file.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/api/routes/routes.h"
#include "client/media/media_area.h"
#include "client/media/picture_test_util.h"
#include "core/http/server.h"

namespace {

namespace asio = boost::asio;
using namespace zv;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kPeer = "12D3KooWBenchPeer";
// 256 MiB, or 268,435,456 bytes.
constexpr std::int64_t kClipBytes = 256 << 20;

// The photo and the clip in a scratch folder, the media routes on a server of their own.
struct Served {
  Served() : work(asio::make_work_guard(ioc)) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zv-media-route-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::ofstream(dir / "photo.jpg", std::ios::binary)
        << media::test::jpegOf(media::test::photo(4000, 3000), 90);
    std::ofstream clip(dir / "clip.mp4", std::ios::binary);
    const std::string block(1 << 20, 'v');
    // Writes 256 blocks of 1 MiB. The content is filler, enough for a route that sends the file as
    // it is.
    for (std::int64_t i = 0; i < kClipBytes; i += block.size()) clip << block;
    clip.close();
    area = std::make_unique<media::MediaArea>(
        media::MediaDeps{.conversation =
                             [](const media::AttachmentVisitor& visit) {
                               // The visitor returns true to stop, so the clip is offered only
                               // when the photo was not the one sought.
                               if (!visit({kPeer, "photo.jpg", false}))
                                 visit({kPeer, "clip.mp4", false});
                             },
                         .workDir = dir.string(),
                         .clock = clock});
    api::registerMediaRoutes(web, *area);
    // The work guard already exists, so run() does not return for lack of work before the server
    // starts.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    auto l = http::Listener::bind("127.0.0.1:0");
    // Port 0 was bound, so the real port is read here, before the listener is moved into the
    // server.
    port = l->port();
    server =
        std::move(http::Server::start(ioc.get_executor(), std::move(*l), web.router())).value();
  }
  // Stops the server, releases the guard and stops the context, so both run() calls return and the
  // joins finish. Only then are the files removed.
  ~Served() {
    server->stop();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  // Declared before the area that is given it, and so destroyed after it.
  ManualClock clock;
  std::unique_ptr<media::MediaArea> area;
  api::listenerWeb web;
  asio::io_context ioc;
  // Must follow ioc: members are initialised in declaration order and the guard is made from its
  // executor.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

// Built on the first call and shared from then on, so the large files are written once per
// process.
Served& served() {
  static Served s;
  return s;
}

// One GET on a fresh connection: the time to the first byte of the answer and the bytes
// received in all (head included).
struct Fetched {
  double firstByteMs = 0;
  std::int64_t bytes = 0;
};
Fetched get(std::string_view path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(served().port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Fetched f;
  // A failed connect leaves bytes at 0, which the cold and the video benchmark report as an error.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return f;
  }
  // Connection: close matters: the loop below reads until the server closes, and a kept-alive
  // connection would leave it waiting.
  const std::string req =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  // Connecting is already done, so firstByteMs covers the request and the server's work, while the
  // benchmark's own time includes the whole fetch.
  const auto start = Steady::now();
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
    // True only for the first piece received; later pieces just add to the count.
    if (f.bytes == 0) {
      f.firstByteMs = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    }
    f.bytes += n;
  }
  ::close(fd);
  return f;
}

const std::string kThumb = "/api/peers/file/thumb?path=photo.jpg&peer=" + std::string(kPeer);

void BM_ThumbRouteCold(benchmark::State& state) {
  const std::string photo = (served().dir / "photo.jpg").string();
  std::int64_t stamp = 1'700'000'000;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Braced values are evaluated left to right, so the first pass sets access time 1,700,000,000
    // and modification time 1,700,000,001. This happens with the timer paused.
    const timespec times[2] = {{stamp, 0}, {++stamp, 0}};  // a new modification time: a miss
    ::utimensat(AT_FDCWD, photo.c_str(), times, 0);
    state.ResumeTiming();
    const Fetched f = get(kThumb);
    // The count includes the response head, so a short error answer is caught by size without
    // parsing the status.
    if (f.bytes < 1000) {
      state.SkipWithError("no thumbnail");
      break;
    }
    total += f.firstByteMs;
  }
  state.counters["first_byte_ms"] = total / static_cast<double>(state.iterations());
}
// Real time is used because the thumbnail is made on the server's threads, which the CPU time of
// the calling thread would miss.
BENCHMARK(BM_ThumbRouteCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first fetch, outside the timed loop, makes the thumbnail; the photo is left unchanged
// afterwards so later fetches can use the cache.
void BM_ThumbRouteCached(benchmark::State& state) {
  (void)get(kThumb);
  double total = 0;
  for (auto _ : state) total += get(kThumb).firstByteMs;
  state.counters["first_byte_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ThumbRouteCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ViewRouteWholeVideo(benchmark::State& state) {
  const std::string path = "/api/peers/file/view?path=clip.mp4&peer=" + std::string(kPeer);
  for (auto _ : state) {
    const Fetched f = get(path);
    // The head adds to the count, so a complete answer exceeds kClipBytes and anything below it
    // was cut short.
    if (f.bytes < kClipBytes) {
      state.SkipWithError("the video was cut short");
      break;
    }
  }
  // Counts only the video's bytes, not the heads: 4 iterations make 1 GiB.
  state.SetBytesProcessed(state.iterations() * kClipBytes);
}
BENCHMARK(BM_ViewRouteWholeVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
