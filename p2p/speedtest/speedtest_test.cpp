/*
 * Checks the speed-test state, its history file, the connection descriptions, the log lines and
 * the runners. Tests of the state move a clock by hand, so they can compare exact rates; runner
 * tests use real time over stream pairs in memory, so they only require rates above zero.
 * Coroutines are queued on an io_context, and their results are read after its run() returns,
 * which happens once no work is left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "libp2p/testing/fake_connection.h"
#include "p2p/speedtest/conn_detail.h"
#include "p2p/speedtest/history.h"
#include "p2p/speedtest/rate_logger.h"
#include "p2p/speedtest/runner.h"
#include "p2p/speedtest/speed_state.h"
#include "p2p/speedwire/memory_stream.h"
#include "p2p/speedwire/speedwire.h"
#include "tests/support/files.h"

namespace zv::speedtest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // Starts far from the epoch, because State reads a zero time point as "not set".
  WallClock::time_point t = WallClock::time_point{} + std::chrono::hours(500000);
  // The function holds this object's address, so the clock must stay in place and outlive the
  // State that uses it.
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
  // FinishStage measured 4 MiB in 2 s, which is 2.0; the 3.0 given here replaces it.
  st.SetStageFinal(true, 3.0);
  st.BeginStage("relay-leg", "download", 0, 0);  // restarts the run clock
  c.t += 3s;
  st.AddProgress(6 << 20);
  st.FinishStage("download completed");
  st.Complete("relay-leg");
  auto h = st.History();
  ASSERT_EQ(h.size(), 1u);
  // Both sizes are 0, so the overall total is 0 and the record shows no bytes although 10 MiB were
  // counted.
  EXPECT_EQ(h[0].Bytes, 0);
  // The upload's 2 s are missing because the download began with an overall count of 0.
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
  // The run did begin a stage, but with no byte counted and no final rate there is nothing to
  // record.
  fresh.Fail("lan", "upload: stream reset");
  EXPECT_TRUE(fresh.History().empty());

  State st(1 << 20, c.fn());
  st.BeginUpload("lan", 1 << 20);
  c.t += 1s;
  st.AddProgress(1 << 20);
  st.FinishStage("upload completed");
  // Beginning the download clears only the download metrics, so the upload's 1 MiB in 1 s remains
  // for the record.
  st.BeginStage("lan", "download", 1 << 20, 1 << 20);
  st.Fail("lan", "download: stream reset");
  auto h = st.History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_DOUBLE_EQ(h[0].UpMib, 1.0);
  // The download never reached FinishStage, so it has no final average.
  EXPECT_EQ(h[0].DownMib, 0);
  EXPECT_EQ(h[0].Note, "download: stream reset");
  // The overall total is 2 MiB, both ways together, and the record keeps half of it.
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
  // The last report closed its sample and opened a new one at the same instant, so the next rate
  // covers only the bytes that follow.
  c.t += 500ms;
  st.AddProgress(1 << 20);  // 1 MiB in 0.5 s: 0.8*4 + 0.2*2
  EXPECT_DOUBLE_EQ(st.Snapshot().upload.SmoothMib, 3.6);
  // The peak stays at the first smoothed value after the rate has fallen to 3.6.
  EXPECT_DOUBLE_EQ(st.Snapshot().upload.PeakMib, 4.0);

  // The clock stands still here, so no rate is computed. The records exist because Complete sets
  // the overall count to the total, 20 bytes. The run begun above was never completed and took no
  // id.
  for (int i = 0; i < 51; ++i) {
    st.BeginUpload("x", 10);
    st.AddProgress(10);
    st.Complete("x");
  }
  auto h = st.History();
  ASSERT_EQ(h.size(), kHistoryLimit);
  EXPECT_EQ(h.front().ID, 51);
  // Ids run from 1 to 51, and the insertion of 51 pushed out id 1.
  EXPECT_EQ(h.back().ID, 2);
}

TEST(SpeedHistory, LoadsWithAByteOrderMarkAndContinuesTheIds) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("zv-speedhist-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / kSpeedHistoryFile).string();
  {
    std::ofstream f(path, std::ios::binary);
    // These three bytes are the UTF-8 byte order mark, which the loader has to skip before the
    // JSON begins.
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
  // The highest restored id is 40, so the next run gets 41, whatever the order of ids in the file.
  EXPECT_EQ(st.History().front().ID, 41);

  // Each line is only the start of the expected message: for unreadable JSON the parser's own
  // words follow, and the test does not depend on them.
  struct Bad {
    std::string body, line;
  } bad[] = {
      {R"({"version":2,"runs":[]})",
       "[speedtest] ignoring a results file written by another version (2)"},
      {"{nope", "[speedtest] ignoring an unreadable results file at " + path + ": "},
  };
  for (const auto& b : bad) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before it is loaded.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << b.body;
    lines.clear();
    loadSpeedHistory(st, path, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 1u) << b.body;
    EXPECT_EQ(lines[0].substr(0, b.line.size()), b.line);
    // Three are the two restored results and the run completed above; a refused file must not
    // replace them.
    EXPECT_EQ(st.History().size(), 3u) << "history left as it was";
  }
  lines.clear();
  loadSpeedHistory(st, (dir / "missing.json").string(),
                   [&](std::string_view l) { lines.emplace_back(l); });
  // A file that does not exist is not worth a message, unlike one that cannot be read.
  EXPECT_TRUE(lines.empty());
  std::filesystem::remove_all(dir);
}

TEST(SpeedRunner, TimedRunAgainstTheAnsweringSideFillsBothRates) {
  asio::io_context ioc;
  auto [a, b] = speedwire::memoryStreamPair();
  State st(0);
  std::optional<Status> got;
  std::vector<std::string> lines;
  // co_spawn keeps the lambda until its coroutine ends, so the copied stream pointer stays valid.
  // The locals captured by reference outlive ioc.run(), which is where the coroutine does its
  // work.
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
  // One summary line for each stage; progress lines may add to these, so the count is only a lower
  // bound.
  ASSERT_GE(lines.size(), 2u);
  // A search limited to position 0 is a prefix test. The stream in memory has no address that
  // names a transport, hence "other".
  EXPECT_EQ(lines.back().rfind("[speedtest] relay-leg download [other (direct)] ", 0), 0u)
      << lines.back();
  EXPECT_NE(lines.back().find(" => "), std::string::npos);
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
  // The coroutine only starts inside ioc.run(), so the far end is already gone when the upload
  // first uses the stream.
  b->reset();
  ioc.run();
  // An empty value would mean that the coroutine never finished; the next check is about the error
  // it returned.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text.rfind("upload: ", 0), 0u) << got->error().text;
}

TEST(SpeedState, AFailureBeforeAnyStageRecordsNothingAndDropsTheLastRunsRates) {
  FakeClock c;
  State st(1 << 20, c.fn());
  st.SetPeer("P", "host");
  st.BeginUpload("lan", 0);
  c.t += 1s;
  st.AddProgress(1 << 20);
  st.FinishStage("upload completed");
  st.SetStageFinal(true, 4.0);
  st.BeginStage("lan", "download", 0, 0);
  c.t += 1s;
  st.AddProgress(2 << 20);
  st.FinishStage("download completed");
  st.Complete("lan");
  ASSERT_EQ(st.History().size(), 1u);

  // No listener or no stream: the run never began a stage.
  st.Fail("relay-tcp", "listener not discovered yet");
  EXPECT_EQ(st.History().size(), 1u) << "the last run's rates are not a result of this one";
  auto s = st.Snapshot();
  EXPECT_EQ(s.stage, "failed");
  EXPECT_EQ(s.note, "listener not discovered yet");
  // The rates are cleared as well as left out of the history, so a snapshot of the failed run does
  // not show the earlier 4.0 and 2.0.
  EXPECT_EQ(s.upload.FinalAvgMib, 0);
  EXPECT_EQ(s.download.FinalAvgMib, 0);

  // A run that fails in its upload carries no download rate of an earlier run.
  st.BeginUpload("lan", 0);
  // Going straight to the download leaves 3.0 as the last run's download rate, which is what the
  // "nat" run must not inherit.
  st.BeginStage("lan", "download", 0, 0);
  c.t += 1s;
  st.AddProgress(3 << 20);
  st.FinishStage("download completed");
  st.SetStageFinal(false, 3.0);
  st.Complete("lan");
  st.BeginUpload("nat", 0);
  c.t += 1s;
  st.AddProgress(1 << 20);
  // One MiB was counted, so this failure is recorded even though its upload never got a final
  // average.
  st.Fail("nat", "upload: stream reset");
  auto h = st.History();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0].Path, "nat");
  EXPECT_EQ(h[0].DownMib, 0);
  EXPECT_EQ(h[0].Note, "upload: stream reset");
}

TEST(SpeedHistory, KeepsTheFiftyNewestOfALongerFile) {
  test::ScratchDir dir("speedhist");
  std::string runs;
  // The file is written newest first, the order in which the history is kept, so cutting its tail
  // drops the oldest results.
  for (int id = 60; id >= 1; --id) {
    if (!runs.empty()) runs += ",";
    runs += R"({"id":)" + std::to_string(id) + R"(,"when":)" + std::to_string(1700000000 + id) +
            R"(,"path":"lan","up":1,"down":2})";
  }
  const auto path = (dir.path() / kSpeedHistoryFile).string();
  std::ofstream(path) << R"({"version":1,"runs":[)" << runs << "]}";
  State st(0);
  loadSpeedHistory(st, path, nullptr);
  auto h = st.History();
  ASSERT_EQ(h.size(), kHistoryLimit);
  EXPECT_EQ(h.front().ID, 60);
  // Of ids 60 down to 1 the first fifty stay, which ends at 11.
  EXPECT_EQ(h.back().ID, 11);
  st.BeginUpload("x", 1);
  st.AddProgress(1);
  st.Complete("x");
  EXPECT_EQ(st.History().front().ID, 61);
  // Adding id 61 pushes id 11 out, so the length stays at the limit.
  EXPECT_EQ(st.History().size(), kHistoryLimit);
}

TEST(ConnDetail, ReadsTransportsFromAddressesAndStackNames) {
  // Each text is read once as an address and once as a name from a connection's stack. The two
  // differ where a bare name is no address: "tcp" gives "other" as an address but "TCP" as a name.
  struct Case {
    std::string_view text, fromAddr, fromName;
  } cases[] = {
      {"/ip4/1.2.3.4/udp/1/quic-v1", "QUIC/UDP", "QUIC/UDP"},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport", "QUIC/UDP", "QUIC/UDP"},
      {"/ip4/1.2.3.4/udp/1", "UDP", "UDP"},
      {"/ip4/1.2.3.4/tcp/1/ws", "TCP", "TCP"},
      {"/dns/x", "other", "other"},
      {"QUIC-v1", "other", "QUIC/UDP"},
      {"WebTransport", "other", "WebTransport/UDP"},
      {"tcp", "other", "TCP"},
      {"websocket", "other", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transportFromAddr(c.text), c.fromAddr) << c.text;
    EXPECT_EQ(transportFromName(c.text), c.fromName) << c.text;
  }
}

// For texts known to be valid addresses: the parse result is used without a check.
libp2p::Multiaddr ma(std::string_view t) { return libp2p::Multiaddr::parse(t).value(); }

TEST(ConnDetail, WarnsWhenADirectConnectionsStackDisagreesWithItsAddress) {
  auto peer =
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519().value().publicKey());
  libp2p::test::FakeConnection quic;
  quic.peer = peer;
  quic.remote = ma("/ip4/198.51.100.7/udp/4101/quic-v1");
  quic.local = ma("/ip4/10.0.0.2/udp/5000/quic-v1");
  quic.dir = libp2p::Direction::kInbound;
  // The address says QUIC while the stack says tcp, which brings on the warning. The empty last
  // entry is there to show that it prints as "-".
  quic.stack = {"tcp", "/noise", ""};
  quic.streams = 3;
  std::vector<std::string> lines;
  auto d = describeConn(&quic);
  d.logTo([&](std::string_view l) { lines.emplace_back(l); }, "lan");
  const std::vector<std::string> want = {
      "[speedtest] lan: transport QUIC/UDP (direct)",
      "[speedtest] lan:   stack      tcp / /noise / -",
      "[speedtest] lan:   remote     /ip4/198.51.100.7/udp/4101/quic-v1",
      "[speedtest] lan:   local      /ip4/10.0.0.2/udp/5000/quic-v1",
      "[speedtest] lan:   relay hop  none (direct to peer)",
      "[speedtest] lan:   peer       " + peer.toBase58() +
          " (inbound, 3 stream(s) on this connection, limited=false)",
      "[speedtest] lan:   WARNING    multiaddr says QUIC/UDP but the transport stack reports "
      "\"tcp\" (TCP)",
  };
  EXPECT_EQ(lines, want);

  // Relayed: the hop is everything before the circuit, and the stack is never questioned.
  const std::string hop = "/ip4/203.0.113.5/tcp/4001/p2p/" + peer.toBase58();
  libp2p::test::FakeConnection relayed;
  relayed.peer = peer;
  // The same peer id stands on both sides of the circuit, so the hop has to be found by the
  // circuit's position and not by the id.
  relayed.remote = ma(hop + "/p2p-circuit/p2p/" + peer.toBase58());
  relayed.isLimited = true;
  relayed.stack = {"p2p-circuit", "/noise", "/yamux/1.0.0"};
  auto r = describeConn(&relayed);
  EXPECT_EQ(r.transport, "TCP (via relay)");
  EXPECT_EQ(r.relayHop, hop);
  EXPECT_EQ(r.warning, "");
  EXPECT_TRUE(r.limited);
  // This connection was given no direction, so the fake's default is what gets described.
  EXPECT_EQ(r.direction, "Outbound");

  // A direct connection whose stack agrees, or names no transport, has no warning.
  quic.stack = {"quic-v1", "", ""};
  EXPECT_EQ(describeConn(&quic).warning, "");
  // With no transport name there is nothing to compare with the address, so silence is right even
  // for a direct connection.
  quic.stack = {};
  EXPECT_EQ(describeConn(&quic).stack, "- / - / -");
  EXPECT_EQ(describeConn(&quic).warning, "");
}

TEST(RateLogger, WritesALineEveryTwoSecondsWithTheRateSinceTheLastOne) {
  // The logger reads this variable through its clock function, so moving it moves the logger's
  // time.
  rateLogger::Time t{};
  std::vector<std::string> lines;
  rateLogger lg([&](std::string_view l) { lines.emplace_back(l); }, "lan", "upload", "TCP (direct)",
                8 << 20, [&] { return t; });
  t += 1s;
  lg.add(2 << 20);
  // Only 1 s has passed, so no line is due; these 2 MiB are held and count in the next line.
  EXPECT_TRUE(lines.empty());
  t += 1s;
  lg.add(2 << 20);  // 4 MiB in 2 s
  t += 2s;
  lg.add(1 << 20);  // 1 MiB in the last 2 s
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[speedtest] lan upload [TCP (direct)] 4.0/8.0 MiB 50% now 2.00 MiB/s avg "
            "2.00 MiB/s");
  // The current rate covers the last 2 s, 1 MiB / 2 = 0.50, and the average the whole 4 s, 5 MiB /
  // 4 = 1.25. 5 of 8 MiB is 62.5 %, shown without its fraction.
  EXPECT_EQ(lines[1],
            "[speedtest] lan upload [TCP (direct)] 5.0/8.0 MiB 62% now 0.50 MiB/s avg "
            "1.25 MiB/s");

  // A total of 0 is the timed form, which has no size to take a percentage of.
  rateLogger timed(nullptr, "relay-leg", "download", "TCP (direct)", 0, [&] { return t; });
  t += 3s;
  timed.add(1);  // no log function: nothing to write, nothing fails
}

TEST(StageSummary, ShowsTheRateAsPeopleReadIt) {
  // 512 << 10 bytes in 1 s are 0.5 MiB/s, which is below 1 MiB/s and so shown in KiB.
  EXPECT_EQ(StageSummary("relay-leg", "upload", "TCP (direct)", 512 << 10, 1s),
            "relay-leg upload [TCP (direct)] 0.5 MiB in 1s => 512 KiB/s");
  // With no time passed there is no rate to state, so a dash takes its place.
  EXPECT_EQ(StageSummary("lan", "download", "TCP (direct)", 0, 0s),
            "lan download [TCP (direct)] 0.0 MiB in 0s => -");
  EXPECT_EQ(StageSummary("lan", "download", "QUIC/UDP (direct)", 30 << 20, 2500ms),
            "lan download [QUIC/UDP (direct)] 30.0 MiB in 2.5s => 12.00 MiB/s");
}

// A dialer whose one path reaches an answering side in memory.
struct FakeDialer {
  asio::io_context ioc;
  std::optional<libp2p::PeerId> aimed =
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519().value().publicKey());
  bool answer = true;  // the far end serves tests; otherwise it takes the stream and is silent
  std::string protocol = std::string(kTimedProtocol);
  std::vector<std::string> lines;
  std::vector<std::string> pauses;
  // Holds the far end of an unanswered stream, so the runner faces a peer that is present but
  // silent, not one that has gone.
  libp2p::StreamPtr silent;

  // The functions hold this object's address and read its fields when called, so a test may change
  // aimed or protocol after taking the runtime. The dialer must outlive them.
  DialerRuntime runtime() {
    DialerRuntime rt;
    rt.target = [this] { return aimed; };
    // This is a coroutine that reads its capture while running, so the runtime holding it must
    // live until the open has finished; the arguments are copied into the coroutine by being taken
    // by value.
    rt.openStream = [this](ContextPtr, libp2p::Clock::time_point, std::string path,
                           libp2p::PeerId) -> libp2p::Task<Result<libp2p::StreamPtr>> {
      if (path == "broken") co_return makeError(Errc::kDenied, "protocol not supported");
      auto [a, b] = speedwire::memoryStreamPair();
      a->setProtocol(protocol);
      if (answer) {
        // The answering side shares the runner's io_context, so both ends take turns on one thread
        // and one ioc.run() drives the whole exchange.
        asio::co_spawn(
            ioc,
            [b = b, timed = protocol == kTimedProtocol]() -> libp2p::Task<void> {
              // Nothing is negotiated in memory: the name is simply set on the runner's end, so
              // the far end has to pick the matching form here.
              if (timed)
                (void)co_await speedwire::Serve(*b, 15s, 64 << 20, nullptr);
              else
                (void)co_await speedwire::ServeSized(*b, nullptr);
              b->close();
            },
            asio::detached);
      } else {
        silent = b;
      }
      co_return a;
    };
    rt.probePause = [this](std::string_view path, bool pause) {
      pauses.push_back(std::string(pause ? "pause " : "resume ") + std::string(path));
      return true;
    };
    rt.log = [this](std::string_view l) { lines.emplace_back(l); };
    return rt;
  }

  Status run(ContextPtr ctx, State& st, DialerRuntime rt, std::string path,
             std::function<void()> midway = nullptr) {
    std::optional<Status> got;
    asio::co_spawn(
        ioc,
        [&]() -> libp2p::Task<void> {
          // Captured by reference, the arguments stay valid because ioc.run() finishes before this
          // function returns. The 256 KiB apply to the sized protocol and the 150 ms to the timed
          // one.
          got = co_await RunDialerPathTest(ctx, st, rt, 256 << 10, path, 150ms);
        },
        asio::detached);
    // 100 ms falls inside the 150 ms upload stage, so the midway step meets a run in progress.
    // Without a wait on it, the timer does not keep ioc.run() going.
    asio::steady_timer later(ioc, 100ms);
    if (midway) later.async_wait([&](auto) { midway(); });
    // Returns only when nothing is pending, so a timer left behind by the path test, such as one
    // for its 600 s limit, would hold the test up here.
    ioc.run();
    return got ? *got : makeError("the test never ended");
  }
};

TEST(DialerPathTest, RunsTheProtocolTheStreamAgreedOnWithTheProbesPaused) {
  for (const auto proto : {kTimedProtocol, kSizedProtocol}) {
    FakeDialer d;
    d.protocol = std::string(proto);
    State st(0);
    auto ran = d.run(Context::root(), st, d.runtime(), "lan");
    ASSERT_TRUE(ran) << ran.error().text;
    auto s = st.Snapshot();
    EXPECT_GT(s.upload.FinalAvgMib, 0) << proto;
    EXPECT_GT(s.download.FinalAvgMib, 0) << proto;
    EXPECT_EQ(s.stage, "download");
    EXPECT_EQ(s.transport, "other (direct)");
    // The exact list also shows that the probes are paused once and resumed once, not only that
    // they end up running.
    EXPECT_EQ(d.pauses, (std::vector<std::string>{"pause lan", "resume lan"}));
    ASSERT_FALSE(d.lines.empty());
    EXPECT_EQ(d.lines.front(), "[speedtest] paused probe on path lan");
    // Being the last line, it shows that the probes resume after the download's summary, when the
    // measuring is over.
    EXPECT_EQ(d.lines.back(), "[speedtest] resumed probe on path lan");
    if (proto == kSizedProtocol) {
      EXPECT_EQ(s.stageTotal, 256 << 10) << "the count size is used for the sized protocol";
    }
  }
}

TEST(DialerPathTest, FailsClearlyWithoutATargetAnOpenerOrAStream) {
  FakeDialer d;
  State st(0);
  auto rt = d.runtime();
  // Takes effect although the runtime already exists, because target reads the field at each call.
  d.aimed.reset();
  EXPECT_EQ(d.run(Context::root(), st, rt, "lan").error().text, "listener not discovered yet");
  EXPECT_TRUE(d.pauses.empty()) << "nothing is paused for a test that cannot start";

  // A fresh dialer for each case, because an io_context that has run out of work does not run
  // again until it is restarted.
  FakeDialer e;
  auto noOpener = e.runtime();
  noOpener.openStream = nullptr;
  EXPECT_EQ(e.run(Context::root(), st, noOpener, "lan").error().text,
            "speedtest runtime unavailable");
  // Unlike a missing target, a missing opener is found after the pause, so the resume has to
  // happen on this way out too.
  EXPECT_EQ(e.pauses, (std::vector<std::string>{"pause lan", "resume lan"}));

  FakeDialer f;
  EXPECT_EQ(f.run(Context::root(), st, f.runtime(), "broken").error().text,
            "open speedtest stream: protocol not supported");
  EXPECT_EQ(f.pauses.back(), "resume broken");
}

TEST(DialerPathTest, AnEndedContextResetsTheStreamOfAPeerThatStoppedAnswering) {
  FakeDialer d;
  d.answer = false;
  State st(0);
  auto ctx = Context::root();
  // The silent peer never ends the run by itself; cancelling the context at 100 ms does, while the
  // upload is still going, hence the "upload: " error.
  auto ran = d.run(ctx, st, d.runtime(), "nat", [&] { ctx->cancel(); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text.rfind("upload: ", 0), 0u) << ran.error().text;
  EXPECT_EQ(d.pauses.back(), "resume nat");
}

}  // namespace
}  // namespace zv::speedtest
