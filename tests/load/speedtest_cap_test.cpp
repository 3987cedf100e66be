// Speed tests from many unproven peers at once against the real program: at most the cap run
// together, the rest are refused with a log line that says why, and the program's memory
// stays bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <iostream>
#include <string>

#include "client/measure/measure_handlers.h"
#include "libp2p/testing/hosts.h"
#include "p2p/speedwire/speedwire.h"
#include "p2p/speedwire/wire.h"
#include "tests/load/program_load.h"

namespace zv::load {
namespace {

// What the 32 callers saw, counted from their own threads.
struct Tally {
  // Every caller raises decided once, together with either admitted or refused, so decided ends at
  // the number of callers. Only an admitted caller can raise finished.
  std::atomic<int> decided{0}, admitted{0}, refused{0}, finished{0};
};

// One sized download. A caller the program admits gets its first byte and then holds its
// slot, reading nothing more, until every caller has its answer; then it takes the rest.
libp2p::Task<void> sizedTest(libp2p::HostPtr h, libp2p::PeerId id, Tally& t, int callers,
                             std::uint64_t bytes) {
  libp2p::NewStreamOptions o;
  o.deadline = libp2p::Clock::now() + 30s;
  std::vector<std::string> protos{std::string(measure::kSpeedTestSized)};
  auto s = co_await h->newStream(id, std::move(protos), o);
  bool in = false;
  std::vector<std::uint8_t> piece(1 << 20);
  // A stream that opens and a header that is written do not yet count as admission. Only a first
  // byte of the download does, so a caller turned away at any of the three steps is counted as
  // refused.
  if (s && co_await (*s)->write(speedwire::encodeHeader({speedwire::kCallerDownloads, bytes}))) {
    in = static_cast<bool>(co_await libp2p::readExact(**s, std::span(piece.data(), 1)));
  }
  ++(in ? t.admitted : t.refused);
  // Reached on failed paths too: one caller that skipped it would keep the admitted ones waiting
  // for ever.
  ++t.decided;
  if (in) {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    // Reading on earlier could finish a test and free its slot for a late caller, and the count of
    // admitted callers would no longer show the cap. Awaiting a timer leaves the thread to other
    // work between looks.
    while (t.decided < callers) {
      wait.expires_after(10ms);
      co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    bool whole = true;
    // One byte is already taken, so 64 MiB leaves 67,108,863: 63 full pieces of 1,048,576 bytes
    // and a last one of 1,048,575. A failed read ends the loop through whole.
    for (std::uint64_t left = bytes - 1; left > 0 && whole;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      whole = static_cast<bool>(co_await libp2p::readExact(**s, std::span(piece.data(), n)));
      left -= n;
    }
    if (whole) ++t.finished;
  }
  if (s) (*s)->close();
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

  Tally tally;
  std::vector<std::future<void>> tests;
  for (auto& h : hosts) {
    // Each task needs a thread of its own: run one after another, the first admitted caller would
    // wait for answers from callers that had not started. The tasks hold tally by reference, so
    // all are joined before it is read.
    tests.push_back(std::async(
        std::launch::async,
        [&net, t = sizedTest(h, id, tally, 32, 64u << 20)]() mutable { net.run(std::move(t)); }));
  }
  for (auto& t : tests) t.get();

  // Read while the program still runs, because its /proc entry goes away with it.
  const std::int64_t peak = statusKiB(run.program.pid(), "VmHWM:");
  EXPECT_LT(peak, 300 * 1024) << "peak " << peak << " KiB";
  std::cout << "32 sized tests of 64 MiB: " << tally.admitted.load() << " admitted at once, "
            << tally.refused.load() << " refused, " << tally.finished.load() << " finished, peak "
            << peak / 1024 << " MiB\n";
  EXPECT_EQ(tally.admitted.load(), 4);
  EXPECT_EQ(tally.refused.load(), 28);
  EXPECT_EQ(tally.finished.load(), 4);
  const int refused = tally.refused;
  const std::string err = run.program.err();
  // Compared with the callers' own count, so a stream that failed for some other reason, without
  // this log line, breaks the equality.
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
