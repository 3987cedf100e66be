/*
 * Drives a PanelState through receptions, sends and failures under a clock that moves only when a
 * test advances it, so times and rates come out as exact numbers. Checks go through the copies
 * that Snapshot() returns, and the last test passes such copies to the two JSON builders. The
 * clock is declared before the panel in each test because the panel keeps a reference to it.
 */
#include "client/files/panel_state.h"

#include <gtest/gtest.h>

#include "core/json/gojson.h"

namespace zv::files {
namespace {

using namespace std::chrono_literals;

TEST(PanelState, AReceptionShowsProgressAndItsLengthStaysAfterItEnds) {
  ManualClock clock;
  PanelState p(clock);
  p.BeginReceive("userA", "a.bin", 4 * 1024 * 1024);
  clock.advance(1s);
  p.AddProgress(1024 * 1024);
  auto s = p.Snapshot();
  EXPECT_TRUE(s.sending);
  EXPECT_EQ(s.status, "receiving...");
  EXPECT_EQ(s.done, 1024 * 1024);
  EXPECT_DOUBLE_EQ(s.currentMib, 1.0);
  EXPECT_EQ(s.elapsed, 1s);
  clock.advance(1s);
  EXPECT_EQ(p.Snapshot().elapsed, 2s);
  p.FinishReceive("received from userA", "received/a.bin");
  // These idle seconds must not count: elapsed stays at 2 s. The average is 4 MiB over 2 s, so
  // 2.0, although AddProgress reported just 1 MiB, because finishing raises done to the total.
  clock.advance(5s);
  s = p.Snapshot();
  EXPECT_FALSE(s.sending);
  EXPECT_EQ(s.elapsed, 2s);
  EXPECT_EQ(s.done, s.total);
  EXPECT_DOUBLE_EQ(s.avgMib, 2.0);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].remotePath, "received/a.bin");
  EXPECT_EQ(s.history[0].channel, "userA");
  EXPECT_EQ(s.history[0].duration, 2s);
  EXPECT_TRUE(p.BeginSend("lan", "/x", "x", 1));
  EXPECT_FALSE(p.BeginSend("lan", "/y", "y", 1));  // one send at a time
  EXPECT_EQ(p.Snapshot().fileName, "x");
}

TEST(PanelState, HistoryKeepsTheNewest24AndFailuresRepeatTheCurrentNames) {
  ManualClock clock;
  PanelState p(clock);
  p.Fail("nothing ever started");
  auto s = p.Snapshot();
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_TRUE(s.history[0].failed);
  EXPECT_EQ(s.history[0].fileName, "");
  EXPECT_EQ(s.history[0].size, 0);
  for (int i = 0; i < 25; ++i) {
    p.BeginReceive("u", "f" + std::to_string(i), i + 1);
    p.FinishReceive("ok", "received/f" + std::to_string(i));
  }
  // This makes 1 + 25 + 1 = 27 records for 24 places, so the first failure, f0 and f1 have dropped
  // out and f2 is the oldest left.
  p.Fail("cut");
  s = p.Snapshot();
  ASSERT_EQ(s.history.size(), kPanelHistory);
  EXPECT_EQ(s.history[0].fileName, "f24");  // the failure repeats the last names
  EXPECT_TRUE(s.history[0].failed);
  EXPECT_EQ(s.history[0].remotePath, "");
  EXPECT_EQ(s.history[1].fileName, "f24");
  EXPECT_EQ(s.history.back().fileName, "f2");
}

TEST(PanelState, ActivityPartsShowTheCurrentFileAndTwentyRecords) {
  ManualClock clock(fromUnixSeconds(1'700'000'000));
  PanelState p(clock);
  EXPECT_EQ(json::Marshal(panelCurrentJson(p.Snapshot())), "{}");
  EXPECT_EQ(json::Marshal(panelFilesJson(p.Snapshot())), "[]");
  for (int i = 0; i < 22; ++i) {
    p.BeginReceive("u", "f.bin", 10);
    p.FinishReceive("received from u", "received/f.bin");
  }
  // The unfinished g.bin belongs to the current part alone, so the newest entry of the files list
  // is still an f.bin.
  p.BeginReceive("u", "g.bin", 10);
  p.AddProgress(3);
  const auto s = p.Snapshot();
  EXPECT_EQ(json::Marshal(panelCurrentJson(s)),
            R"({"name":"g.bin","done":3,"total":10,"status":"receiving..."})");
  const auto files = panelFilesJson(s);
  ASSERT_EQ(files.size(), 20u);
  EXPECT_EQ(json::Marshal(files[0]),
            R"({"when":1700000000,"failed":false,"size":10,"path":"f.bin"})");
}

}  // namespace
}  // namespace zv::files
