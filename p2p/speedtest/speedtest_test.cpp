#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "p2p/speedtest/history.h"
#include "p2p/speedtest/runner.h"
#include "p2p/speedtest/speed_state.h"
#include "p2p/speedwire/memory_stream.h"
#include "p2p/speedwire/speedwire.h"

namespace zv::speedtest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  WallClock::time_point t = WallClock::time_point{} + std::chrono::hours(500000);
  NowFn fn() {
    return [this] { return t; };
  }
};

TEST(SpeedState, TimedRunRecordsNoBytesAndOnlyTheDownloadStageTime) {
  FakeClock c;
  State st(0, c.fn());
  st.BeginUpload("relay-leg", 0);
  st.AddProgress(4 << 20);
  c.t += 2s;
  st.FinishStage("upload completed");
  st.SetStageFinal(true, 3.0);
  st.BeginStage("relay-leg", "download", 0, 0);  // restarts the run clock
  c.t += 3s;
  st.AddProgress(6 << 20);
  st.FinishStage("download completed");
  st.Complete("relay-leg");
  auto h = st.History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Bytes, 0);
  EXPECT_EQ(h[0].Duration, 3s);
  EXPECT_DOUBLE_EQ(h[0].UpMib, 3.0);
  EXPECT_DOUBLE_EQ(h[0].DownMib, 2.0);  // 6 MiB in 3 s from FinishStage
  EXPECT_EQ(h[0].Note, "");
  auto s = st.Snapshot();
  EXPECT_EQ(s.stage, "done");
  EXPECT_EQ(s.note, "upload + download completed");
  EXPECT_FALSE(s.active);
}

TEST(SpeedState, DownloadFailureKeepsTheUploadRateAndAFailureBeforeAnyByteLeavesNoRecord) {
  FakeClock c;
  State fresh(1 << 20, c.fn());
  fresh.BeginUpload("lan", 1 << 20);
  fresh.Fail("lan", "upload: stream reset");
  EXPECT_TRUE(fresh.History().empty());

  State st(1 << 20, c.fn());
  st.BeginUpload("lan", 1 << 20);
  c.t += 1s;
  st.AddProgress(1 << 20);
  st.FinishStage("upload completed");
  st.BeginStage("lan", "download", 1 << 20, 1 << 20);
  st.Fail("lan", "download: stream reset");
  auto h = st.History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_DOUBLE_EQ(h[0].UpMib, 1.0);
  EXPECT_EQ(h[0].DownMib, 0);
  EXPECT_EQ(h[0].Note, "download: stream reset");
  EXPECT_EQ(h[0].Bytes, 1 << 20);
}

TEST(SpeedState, SamplesOfHalfASecondSmoothTheRateAndTheFiftyFirstResultPushesTheOldestOut) {
  FakeClock c;
  State st(0, c.fn());
  st.BeginUpload("x", 0);
  st.AddProgress(1 << 20);  // opens the sample
  c.t += 500ms;
  st.AddProgress(1 << 20);  // 2 MiB in 0.5 s
  EXPECT_DOUBLE_EQ(st.Snapshot().upload.SmoothMib, 4.0);
  c.t += 500ms;
  st.AddProgress(1 << 20);  // 1 MiB in 0.5 s: 0.8*4 + 0.2*2
  EXPECT_DOUBLE_EQ(st.Snapshot().upload.SmoothMib, 3.6);
  EXPECT_DOUBLE_EQ(st.Snapshot().upload.PeakMib, 4.0);

  for (int i = 0; i < 51; ++i) {
    st.BeginUpload("x", 10);
    st.AddProgress(10);
    st.Complete("x");
  }
  auto h = st.History();
  ASSERT_EQ(h.size(), kHistoryLimit);
  EXPECT_EQ(h.front().ID, 51);
  EXPECT_EQ(h.back().ID, 2);
}

TEST(SpeedHistory, LoadsWithAByteOrderMarkAndContinuesTheIds) {
  auto dir =
      std::filesystem::temp_directory_path() / ("zv-speedhist-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / kSpeedHistoryFile).string();
  {
    std::ofstream f(path, std::ios::binary);
    f << "\xEF\xBB\xBF"
      << R"({"version":1,"runs":[{"id":40,"when":1700000000,"peer":"P","path":"lan",)"
      << R"("bytes":5,"up":1.5,"down":2.5,"ms":1200},{"id":7,"when":1,"note":"failed"}]})";
  }
  FakeClock c;
  State st(0, c.fn());
  std::vector<std::string> lines;
  loadSpeedHistory(st, path, [&](std::string_view l) { lines.emplace_back(l); });
  auto h = st.History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Peer, "P");
  EXPECT_EQ(h[0].Duration, 1200ms);
  EXPECT_EQ(h[0].When.time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_EQ(h[1].Note, "failed");
  EXPECT_EQ(lines, std::vector<std::string>{"[speedtest] 2 earlier result(s) restored"});
  st.BeginUpload("x", 1);
  st.AddProgress(1);
  st.Complete("x");
  EXPECT_EQ(st.History().front().ID, 41);

  struct Bad {
    std::string body, line;
  } bad[] = {
      {R"({"version":2,"runs":[]})",
       "[speedtest] ignoring a results file written by another version (2)"},
      {"{nope", "[speedtest] ignoring an unreadable results file at " + path + ": "},
  };
  for (const auto& b : bad) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << b.body;
    lines.clear();
    loadSpeedHistory(st, path, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 1u) << b.body;
    EXPECT_EQ(lines[0].substr(0, b.line.size()), b.line);
    EXPECT_EQ(st.History().size(), 3u) << "history left as it was";
  }
  lines.clear();
  loadSpeedHistory(st, (dir / "missing.json").string(),
                   [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(lines.empty());
  std::filesystem::remove_all(dir);
}

TEST(SpeedRunner, TimedRunAgainstTheAnsweringSideFillsBothRates) {
  asio::io_context ioc;
  auto [a, b] = speedwire::memoryStreamPair();
  State st(0);
  std::optional<Status> got;
  std::vector<std::string> lines;
  asio::co_spawn(
      ioc,
      [&, a = a]() -> libp2p::Task<void> {
        got = co_await RunBidirectionalTimed(st, "relay-leg", 200ms, *a, nullptr,
                                             [&](std::string_view l) { lines.emplace_back(l); });
        a->closeWrite();
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [b = b]() -> libp2p::Task<void> {
        (void)co_await speedwire::Serve(*b, 15s, 64 << 20, nullptr);
        b->close();
      },
      asio::detached);
  ioc.run();
  ASSERT_TRUE(got && *got) << got->error().text;
  auto s = st.Snapshot();
  EXPECT_GT(s.upload.FinalAvgMib, 0);
  EXPECT_GT(s.download.FinalAvgMib, 0);
  EXPECT_EQ(s.stage, "download");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().rfind("[speedtest] relay-leg download [other (direct)] ", 0), 0u)
      << lines.back();
}

TEST(SpeedRunner, AnAnswererThatHangsUpFailsTheUploadWithItsContext) {
  asio::io_context ioc;
  auto [a, b] = speedwire::memoryStreamPair();
  State st(1 << 20);
  std::optional<Status> got;
  asio::co_spawn(
      ioc,
      [&, a = a]() -> libp2p::Task<void> {
        got = co_await RunBidirectionalTest(st, "lan", 1 << 20, *a, nullptr, nullptr);
      },
      asio::detached);
  b->reset();
  ioc.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text.rfind("upload: ", 0), 0u) << got->error().text;
}

TEST(SpeedRunner, ReadsTransportAndRelayHopFromTheAddress) {
  const std::string relayed = "/ip4/1.2.3.4/tcp/4001/p2p/QmRelay/p2p-circuit/p2p/QmPeer";
  EXPECT_EQ(transportFromAddr(relayed), "TCP");
  EXPECT_EQ(relayHopOf(relayed), "/ip4/1.2.3.4/tcp/4001/p2p/QmRelay");
  EXPECT_EQ(transportFromAddr("/ip4/1.2.3.4/udp/1/quic-v1"), "QUIC/UDP");
  EXPECT_EQ(transportFromAddr("/ip4/1.2.3.4/udp/1"), "UDP");
  EXPECT_EQ(transportFromAddr("/dns/x"), "other");
  EXPECT_EQ(relayHopOf("/ip4/1.2.3.4/tcp/1"), "");
}

}  // namespace
}  // namespace zv::speedtest
