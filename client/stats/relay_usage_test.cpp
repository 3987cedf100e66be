/*
 * Runs the usage counter against a real file in a scratch folder, with a clock the tests set by
 * hand. Each test feeds counts on chosen days and checks the totals, the records kept or the
 * file's text. The local noon times keep the expected dates independent of the machine's time
 * zone.
 */
#include "client/stats/relay_usage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"

namespace zv::stats {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Noon, local time, on a given day: far from any date boundary.
system_clock::time_point localNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // Lets mktime decide whether daylight saving applies on that date, so the result stays at local
  // noon.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

class RelayUsageTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "listener-usage.json").string(); }
  // Each call loads path_ anew, so a second call acts like a program restart. The counter holds a
  // mutex and cannot be moved; returning it works because it is built in place. It refers to
  // clock_, so setting the clock also affects counters already made.
  relayUsage make() { return relayUsage(path_, clock_); }
  std::string fileText() {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  zv::test::ScratchDir scratch_{"usage"};
  // Initialised from scratch_, which therefore has to be declared first.
  const fs::path dir_ = scratch_.path();
  std::string path_;
  zv::ManualClock clock_{localNoon(2026, 12, 14)};
};

// Day one relays 10+1 up and 20+2 down, and sends 3+5+1 up and 4+6+1 down directly. With 7 relayed
// up on day two the month has 18 up, and 9+11 direct.
TEST_F(RelayUsageTest, SplitsRelayedFromDirectAndAccumulatesPerDay) {
  auto u = make();
  u.add("relay", 0, 0);
  EXPECT_FALSE(u.dirty());
  u.add("relay", 10, 20);
  u.add("relay-wss", 1, 2);
  u.add("nat-wss", 3, 4);
  u.add("", 5, 6);
  u.add("lan", 1, 1);
  clock_.set(localNoon(2026, 12, 15));
  u.add("relay-udp", 7, 8);
  auto s = u.snapshot();
  ASSERT_EQ(s["days"].size(), 2u);
  EXPECT_EQ(s["days"][0]["day"], "2026-12-14");
  EXPECT_EQ(s["days"][0]["up"], 11);
  EXPECT_EQ(s["days"][0]["down"], 22);
  EXPECT_EQ(s["days"][0]["direct_up"], 9);
  EXPECT_EQ(s["days"][0]["direct_down"], 11);
  EXPECT_FALSE(s["days"][1].contains("direct_up"));
  EXPECT_EQ(s["today_up"], 7);
  EXPECT_EQ(s["today_direct"], 0);
  EXPECT_EQ(s["month_up"], 18);
  EXPECT_EQ(s["month_direct"], 20);
}

TEST_F(RelayUsageTest, MonthCoversTodayAndTheThirtyDaysBefore) {
  auto u = make();
  clock_.set(localNoon(2026, 11, 13));  // 31 days before Dec 14
  u.add("relay", 100, 0);
  clock_.set(localNoon(2026, 11, 14));  // 30 days before
  u.add("relay", 10, 0);
  clock_.set(localNoon(2026, 12, 14));
  // The 100 of 13 November falls outside the month, the 10 of 14 November is its first day.
  EXPECT_EQ(u.snapshot()["month_up"], 10);
}

TEST_F(RelayUsageTest, KeepsOnlyTheLastSixtyDays) {
  auto u = make();
  // The 61 days run from 1 January to 2 March, so exactly one, the first, has to go.
  for (int i = 0; i < 61; ++i) {
    clock_.set(localNoon(2026, 1, 1 + i));  // mktime carries the day into later months
    u.add("relay", 1, 0);
  }
  auto days = u.days();
  ASSERT_EQ(days.size(), 60u);
  EXPECT_EQ(days.front().Day, "2026-01-02");
  EXPECT_EQ(days.back().Day, "2026-03-02");
}

TEST_F(RelayUsageTest, SavesIndentedOwnerOnlyJsonThatLoadsBack) {
  {
    auto u = make();
    u.add("relay", 1, 2);
    EXPECT_TRUE(u.saveIfDirty());
    EXPECT_FALSE(u.dirty());
  }
  EXPECT_EQ(fileText(),
            "{\n  \"version\": 1,\n  \"days\": [\n    {\n      \"day\": \"2026-12-14\",\n"
            "      \"up\": 1,\n      \"down\": 2\n    }\n  ]\n}");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto again = make();
  EXPECT_EQ(again.snapshot()["today_down"], 2);
}

TEST_F(RelayUsageTest, AnUnreadableFileIsIgnoredAndOverwrittenByTheNextSave) {
  { std::ofstream(path_) << "{not json"; }
  auto u = make();
  EXPECT_TRUE(u.days().empty());
  u.add("lan", 1, 1);
  ASSERT_TRUE(u.saveIfDirty());
  // "lan" is not a relayed channel, so its bytes show up under the direct keys.
  EXPECT_NE(fileText().find("\"direct_up\": 1"), std::string::npos);
}

TEST_F(RelayUsageTest, AFailedSaveKeepsTheCountsDirtyForTheNextTry) {
  auto u = make();
  u.add("relay", 1, 1);
  fs::create_directory(path_);  // nothing can be renamed onto a folder
  EXPECT_FALSE(u.saveIfDirty());
  EXPECT_TRUE(u.dirty());
  fs::remove(path_);
  // No new count was added: the mark left by the failed save is what makes this call write.
  EXPECT_TRUE(u.saveIfDirty());
  EXPECT_FALSE(u.dirty());
  EXPECT_TRUE(fs::is_regular_file(path_));
}

}  // namespace
}  // namespace zv::stats
