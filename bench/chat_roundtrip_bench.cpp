// A chat line between two hosts on loopback, each with the real chat area (history and outbox
// in a scratch folder): the round trip of one line A -> B -> acknowledgement, and how many
// lines per second B files and acknowledges when A sends 10,000 in a row over one connection
// with many in flight, as the web send path does (one delivery task, one stream each).
//   chat_roundtrip_bench [--quick]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "client/chat/chat_area.h"
#include "client/chat/chat_test_util.h"
#include "client/chat/chat_wire.h"
#include "client/chat/host_opener.h"
#include "libp2p/testing/hosts.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::chat;
using namespace std::chrono_literals;

struct Side {
  Side(libp2p::test::LoopbackHosts& net, const fs::path& dir, const std::string& name)
      : host(net.listening()), opener(*host), tasks(net.executor()) {
    fs::create_directories(dir);
    machine.id = host->id().toBase58();
    machine.host = name;
    machine.botReply = "off";
    area = std::make_unique<ChatArea>(ChatArea::Deps{.access = access,
                                                     .account = account,
                                                     .machine = machine,
                                                     .streams = opener,
                                                     .tasks = tasks,
                                                     .blocking = blocking,
                                                     .taskbar = taskbar,
                                                     .clock = systemClock(),
                                                     .paths = StatePaths::inFolder(dir.string()),
                                                     .log = ChatLog([](std::string_view) {})});
    area->start();
    host->setStreamHandler(
        std::string(kChatProtocol),
        [this](libp2p::StreamPtr s) { return area->handleChatStream(std::move(s)); },
        {.allowLimited = true});
  }
  ~Side() { area.reset(); }

  libp2p::HostPtr host;
  chat::test::FakeAccess access;
  chat::test::FakeAccount account;
  chat::test::FakeMachine machine;
  HostStreamOpener opener;
  TaskGroup tasks;
  BlockingPool blocking{8};
  NoTaskbar taskbar;
  std::unique_ptr<ChatArea> area;
};

std::string lineId(int n) { return "bench-line-" + std::to_string(n); }

// Median and 90th percentile milliseconds of `rounds` lines sent one after another.
std::pair<double, double> roundTrips(libp2p::test::LoopbackHosts& net, Side& a, Side& b, int rounds,
                                     int& next) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = net.run(a.area->sender().sendChatLine(b.host->id(), lineId(next++),
                                                     "a line of an ordinary chat", WallTime{}));
    const auto t1 = std::chrono::steady_clock::now();
    if (!got.delivered()) {
      std::fprintf(stderr, "send failed: %s\n", got.text.c_str());
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// Lines per second for `total` lines with `inFlight` delivery tasks at a time.
double burst(libp2p::test::LoopbackHosts& net, Side& a, Side& b, int total, int inFlight,
             int& next) {
  std::atomic<int> taken{0}, failed{0}, running{inFlight};
  std::promise<void> done;
  const int first = next;
  next += total;
  auto worker = [&]() -> libp2p::Task<void> {
    for (int i; (i = taken.fetch_add(1)) < total;) {
      auto got = co_await a.area->sender().sendChatLine(b.host->id(), lineId(first + i),
                                                        "line " + std::to_string(i), WallTime{});
      if (!got.delivered()) failed.fetch_add(1);
    }
    if (running.fetch_sub(1) == 1) done.set_value();
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (int w = 0; w < inFlight; ++w) net.runner().spawn(worker());
  done.get_future().wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed.load() > 0) {
    std::fprintf(stderr, "%d of %d lines failed\n", failed.load(), total);
    std::exit(1);
  }
  return total / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const fs::path dir =
      fs::temp_directory_path() / ("zv-chat-roundtrip-" + std::to_string(::getpid()));
  int next = 0;
  {
    libp2p::test::LoopbackHosts net(4);
    Side a(net, dir / "a", "pc-a"), b(net, dir / "b", "pc-b");
    b.access.admit(a.machine.id);
    a.host->peerStore().addAddrs(b.host->id(), b.host->listenAddrs(), 1h);
    (void)roundTrips(net, a, b, 20, next);  // the connection and the first saves

    const int rounds = quick ? 100 : 1000;
    auto [fewMedian, fewP90] = roundTrips(net, a, b, rounds, next);
    std::printf("round trip, conversation growing to %d lines: median %.3f ms, p90 %.3f ms\n", next,
                fewMedian, fewP90);
    // From here on B's conversation holds its full 2000 lines, all saved with each new one.
    const int total = quick ? 2000 : 10000;
    for (int inFlight : {1, 16, 64}) {
      const double rate = burst(net, a, b, total, inFlight, next);
      std::printf("%d lines in a row, %d in flight: %.0f acknowledged lines/s\n", total, inFlight,
                  rate);
    }
    auto [fullMedian, fullP90] = roundTrips(net, a, b, rounds, next);
    std::printf("round trip, full conversation (%zu lines): median %.3f ms, p90 %.3f ms\n",
                b.area->state().Snapshot().messages.size(), fullMedian, fullP90);
    a.area.reset();
    b.area.reset();
    net.close();
  }
  fs::remove_all(dir);
  return 0;
}
