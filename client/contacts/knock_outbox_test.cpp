/*
 * Drives a KnockOutbox with chosen times, so a week of retries runs without waiting. The fixture
 * gives each test an outbox in its own scratch folder and collects the log lines. Tests add
 * requests, ask due() what to send at a given moment, then read the saved file through
 * decodeOutbox or a second outbox. A due() call that returns a request also counts as a try, so
 * the order and times of the calls matter.
 */
#include "client/contacts/knock_outbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"

namespace zv::contacts {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;
constexpr std::int64_t kT0 = 1'700'000'000;
const Time kStart = Time(seconds(kT0));

std::vector<std::string> peers(const std::vector<PendingKnock>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.peer);
  return out;
}

struct OutboxTest : ::testing::Test {
  test::ScratchDir dir{"outbox"};
  std::string path = (dir.path() / "zarvane-outbox.json").string();
  std::vector<std::string> logs;
  // Declared last because it is built from path and its callback writes to logs; both must exist
  // before it and outlive it.
  KnockOutbox box{path, [this](std::string_view l) { logs.emplace_back(l); }};
};

TEST_F(OutboxTest, ARequestIsDueAtOnceThenEvery30sThenEvery10Minutes) {
  box.add("A", "desk", "abc", "", kT0);
  struct Step {
    Time at;
    bool due;
  };
  const Step steps[] = {
      {kStart, true},
      {kStart + seconds(15), false},
      {kStart + seconds(30), true},
      {kStart + seconds(45), false},
      {kStart + seconds(60), true},
      {kStart + minutes(6), true},    // 10 minutes old or younger: 30 s after the last try
      {kStart + minutes(11), false},  // older: 10 minutes after the last try
      {kStart + minutes(16), true},
      {kStart + minutes(21), false},
      {kStart + minutes(26), true},
  };
  // One box goes through all the steps, so each hit restarts the wait. The try at minute 6 is 5
  // minutes old at minute 11, too recent for the 10-minute pace, and exactly 10 minutes old at
  // minute 16.
  for (const auto& s : steps) {
    EXPECT_EQ(box.due(s.at).size(), s.due ? 1u : 0u) << (s.at - kStart).count();
  }
}

TEST_F(OutboxTest, AWeekOldRequestIsGivenUpAndTheFileRewritten) {
  box.add("12D3KooWOldPeerXYZ1234567", "", "abc", "", kT0);
  box.add("B", "", "def", "", kT0 + 10);
  const Time week = kStart + seconds(7 * 24 * 3600);
  EXPECT_EQ(peers(box.due(week)), (std::vector<std::string>{"12D3KooWOldPeerXYZ1234567", "B"}));
  // The first request is now 604,801 s old and dropped. B is only 604,791 s old and stays in the
  // outbox, but it was tried one second ago, so nothing is due.
  EXPECT_EQ(peers(box.due(week + seconds(1))), std::vector<std::string>{});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "[knock] gave up asking XYZ1234567 after a week");
  auto file = decodeOutbox(test::slurp(path));
  ASSERT_TRUE(file);
  EXPECT_EQ(peers(*file), std::vector<std::string>{"B"});
}

TEST_F(OutboxTest, UpdatesKeepFirstAndNameAndTheFileListsNewestFirst) {
  box.add("A", "desk", "abc", "boom", kT0);
  box.add("B", "", "def", "", kT0 + 5);
  // The blank name leaves "desk" in place, while the code is replaced and the empty error clears
  // "boom".
  box.add("A", "  ", "abc2", "", kT0 + 9);
  const auto list = box.list();
  // Order follows the first request time: B at +5 s precedes A at 0 s, although A was updated at
  // +9 s.
  EXPECT_EQ(peers(list), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(list[1].name, "desk");
  EXPECT_EQ(list[1].code, "abc2");
  EXPECT_EQ(list[1].first, kT0);
  EXPECT_EQ(list[1].lastErr, "");
  EXPECT_EQ(test::slurp(path).rfind(
                "{\n  \"pending\": [\n    {\n      \"peer\": \"B\",\n      \"code\": \"def\",", 0),
            0u);
  EXPECT_TRUE(box.done("A"));
  EXPECT_FALSE(box.done("A"));

  // After a restart every request is due at once, its age still counted from "first".
  box.add("C", "", "x", "", kT0 + 10);
  KnockOutbox reloaded(path, {});
  reloaded.open();
  EXPECT_EQ(peers(reloaded.due(kStart + minutes(20))), (std::vector<std::string>{"B", "C"}));
  // The requests are over 10 minutes old, so 5 minutes after the last try is too soon.
  EXPECT_TRUE(reloaded.due(kStart + minutes(25)).empty());
}

TEST(OutboxFile, ALaterRecordOfOnePeerWinsAndDamageStartsEmpty) {
  auto v = decodeOutbox(
      R"({"pending":[{"peer":"A","code":"1","first":1},{"peer":"A","code":"2","first":2}]})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].code, "2");

  test::ScratchDir dir("outbox-bad");
  const auto path = dir.path() / "zarvane-outbox.json";
  test::writeFile(path, "[not an object");
  std::vector<std::string> logs;
  KnockOutbox box(path.string(), [&](std::string_view l) { logs.emplace_back(l); });
  box.open();
  EXPECT_TRUE(box.list().empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("[knock] the unanswered requests could not be read (", 0), 0u);
}

TEST(OutboxWithoutFolder, RetriesWithoutWritingAnything) {
  KnockOutbox box("", {});
  box.add("A", "", "abc", "", kT0);
  EXPECT_EQ(box.due(kStart).size(), 1u);
}

}  // namespace
}  // namespace zv::contacts
