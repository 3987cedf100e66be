// Speed tests from many unproven peers at once against the real program: at most the cap run
// together, the rest are refused with a log line that says why, and the program's memory
// stays bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "client/measure/measure_handlers.h"
#include "libp2p/testing/hosts.h"
#include "p2p/speedwire/speedwire.h"
#include "tests/load/program_load.h"

namespace zv::load {
namespace {

struct Interval {
  std::chrono::steady_clock::time_point start, end;
};

int maxOverlap(const std::vector<Interval>& runs) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> edges;
  for (const auto& r : runs) {
    edges.emplace_back(r.start, 1);
    edges.emplace_back(r.end, -1);
  }
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;  // ends first
  });
  int now = 0, most = 0;
  for (const auto& [t, d] : edges) most = std::max(most, now += d);
  return most;
}

std::size_t countOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SpeedTestCap, ThirtyTwoPeersAtOnceRunAtMostTheCapAndStayUnderTheMemoryBound) {
  test::ProgramDir dir("zv_load_speed");
  const unsigned short port = portOf(freeLoopbackAddr());
  ProgramRun run(dir, {"-port", std::to_string(port)});
  ASSERT_TRUE(run.ready()) << run.program.err();
  const std::string peer = run.getJSON("/api/identity").value("peer", "");
  ASSERT_FALSE(peer.empty());
  const auto id = libp2p::PeerId::parse(peer).value();
  const auto addr = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value();

  libp2p::test::LoopbackHosts net(4);
  std::vector<libp2p::HostPtr> hosts;
  for (int i = 0; i < 32; ++i) hosts.push_back(net.make());
  for (auto& h : hosts) {
    auto c = net.run(h->connect(id, {addr}, libp2p::Clock::now() + 20s));
    ASSERT_TRUE(c) << c.error().text;
  }
  resetPeak(run.program.pid());

  std::mutex mu;
  std::vector<Interval> served;
  int refused = 0;
  std::vector<std::future<void>> tests;
  for (auto& h : hosts) {
    auto task = [](libp2p::HostPtr h, libp2p::PeerId id, std::mutex& mu,
                   std::vector<Interval>& served, int& refused) -> libp2p::Task<void> {
      libp2p::NewStreamOptions o;
      o.deadline = libp2p::Clock::now() + 30s;
      std::vector<std::string> protos{std::string(measure::kSpeedTestSized)};
      auto s = co_await h->newStream(id, std::move(protos), o);
      const auto start = std::chrono::steady_clock::now();
      Result<std::chrono::nanoseconds> took = makeError("no stream");
      if (s) took = co_await speedwire::runDownload(**s, 64u << 20, nullptr);
      const auto end = std::chrono::steady_clock::now();
      if (s) (*s)->close();
      std::lock_guard lk(mu);
      if (took) {
        served.push_back({start, end});
      } else {
        ++refused;
      }
    };
    tests.push_back(std::async(
        std::launch::async,
        [&net, t = task(h, id, mu, served, refused)]() mutable { net.run(std::move(t)); }));
  }
  for (auto& t : tests) t.get();

  const std::int64_t peak = statusKiB(run.program.pid(), "VmHWM:");
  EXPECT_LT(peak, 300 * 1024) << "peak " << peak << " KiB";
  std::cout << "32 sized tests: " << served.size() << " served, " << refused << " refused, at most "
            << maxOverlap(served) << " at once, peak " << peak / 1024 << " MiB\n";
  EXPECT_EQ(served.size() + static_cast<std::size_t>(refused), 32u);
  EXPECT_GE(served.size(), 4u);
  EXPECT_GT(refused, 0);
  EXPECT_LE(maxOverlap(served), 4);
  const std::string err = run.program.err();
  EXPECT_EQ(countOf(err,
                    "tests from other machines are running, the most this machine answers "
                    "at once; try again later"),
            static_cast<std::size_t>(refused))
      << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  net.close();
  run.program.signal(SIGTERM);
  EXPECT_EQ(run.program.wait(), 0);
}

}  // namespace
}  // namespace zv::load
