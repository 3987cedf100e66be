/*
 * Drives the outbox with a hand-moved clock and a scratch file, checking the retry schedule, the
 * limits on count and age, and the exact bytes on disk. Opening a second outbox on the same file
 * stands for a restart. Most time checks sit on both sides of a boundary, so changing a comparison
 * between strict and inclusive makes them fail.
 */
#include "client/chat/outbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/chat/chat_test_util.h"
#include "tests/support/files.h"

namespace zv::chat {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::int64_t kT0 = 1'700'000'000;

class OutboxTest : public ::testing::Test {
 protected:
  // The outbox keeps a reference to clock_, so advancing the fixture's clock also moves the time
  // add records.
  std::unique_ptr<Outbox> open() {
    auto o = std::make_unique<Outbox>(file_.string(), clock_, logs_.log());
    o->load();
    return o;
  }
  std::vector<std::string> ids(const std::vector<Unsent>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  ::zv::test::ScratchDir scratch_{"chat-outbox"};
  // Has to stay declared after scratch_, because its initializer reads the scratch path.
  const fs::path file_ = scratch_.path() / "zarvane-chatout.json";
  ManualClock clock_{fromUnixSeconds(kT0)};
  test::LogLines logs_;
};

TEST_F(OutboxTest, ASecondFailureOfALineCountsATryOnItsOneRow) {
  auto o = open();
  o->add("P", "L1", "hi", 7, fromUnixSeconds(kT0 - 3), "dial failed");
  clock_.advance(seconds(12));
  // Text, time and sequence number differ from the first call to show that the row keeps its
  // original ones.
  o->add("P", "L1", "other text", 9, fromUnixSeconds(kT0 + 12), "timeout");
  o->add("", "L2", "no peer", 1, clock_.now(), "x");
  const auto rows = o->pending("P");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tries, 2);
  EXPECT_EQ(rows[0].lastErr, "timeout");
  EXPECT_EQ(rows[0].text, "hi");
  EXPECT_EQ(rows[0].at, kT0 - 3);
  EXPECT_EQ(rows[0].seq, 7);
  EXPECT_EQ(o->count(), 1u);
}

TEST_F(OutboxTest, ThePeersOldestLineGoesPastFiveHundred) {
  auto o = std::make_unique<Outbox>("", clock_, logs_.log());  // 501 file writes would be slow
  // Queued before all of P's rows, so a trim that went by position without comparing peers would
  // drop this one.
  o->add("Q", "q", "other peer", 0, clock_.now(), "e");
  for (int i = 0; i < 500; ++i) {
    o->add("P", "p" + std::to_string(i), "t", i + 1, clock_.now(), "e");
  }
  o->markMailed("p0");
  // Exactly 500 rows is still within the limit; the next add makes 501 and drops one.
  EXPECT_EQ(logs_.count("backlog"), 0);
  o->add("P", "p500", "t", 501, clock_.now(), "e");
  const auto rows = o->pending("P");
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().id, "p1");  // the first queued went, although it was mailed
  EXPECT_EQ(o->pending("Q").size(), 1u);
  EXPECT_EQ(logs_.count("[chat] a peer's undelivered backlog passed 500 messages; the oldest were "
                        "dropped"),
            1);
}

TEST_F(OutboxTest, LinesAreDueTenSecondsAfterATryWhileYoungThenEveryFiveMinutes) {
  auto o = open();
  // At the pass 10 s from now, "young" is 300 s old and "old" 301 s.
  o->add("P", "young", "t", 0, fromUnixSeconds(kT0 - 290), "e");
  o->add("P", "old", "t", 0, fromUnixSeconds(kT0 - 291), "e");
  EXPECT_TRUE(o->due(clock_.now()).empty());  // tried just now
  clock_.advance(seconds(10));
  // Both were last tried 10 s ago. That is enough for "young" at 300 s old, while "old" at 301 s
  // now needs 300 s between tries.
  EXPECT_EQ(ids(o->due(clock_.now())), std::vector<std::string>{"young"});
  clock_.advance(seconds(290));
  // Now 300 s have passed since both were added, as the earlier due call did not count as a try.
  // "old" sorts first because its line time is one second earlier.
  EXPECT_EQ(ids(o->due(clock_.now())), (std::vector<std::string>{"old", "young"}));
}

TEST_F(OutboxTest, AWeekOldLineIsDroppedAndAMailedOneIsNeverDue) {
  auto o = open();
  const std::int64_t week = Outbox::kGiveUpSeconds;
  o->add("P1234567890", "edge", "t", 0, fromUnixSeconds(kT0 - week), "e");
  o->add("P1234567890", "stale", "t", 0, fromUnixSeconds(kT0 - week - 1), "e");
  o->add("Q", "mailed", "t", 0, fromUnixSeconds(kT0 - week - 1), "e");
  o->add("Q", "mailed-young", "t", 0, clock_.now(), "e");
  o->markMailed("mailed");
  o->markMailed("mailed-young");
  // "edge" is exactly a week old and therefore kept, but it was tried just now; "stale" and
  // "mailed" are one second past the week and go.
  EXPECT_EQ(ids(o->due(clock_.now())), std::vector<std::string>{});
  EXPECT_EQ(o->count(), 2u);
  EXPECT_EQ(logs_.count("[chat] giving up on a message to 1234567890 after a week"), 1);
  EXPECT_EQ(logs_.count("[chat] a message left at the signal for Q is a week old; it is no longer "
                        "tracked here"),
            1);
  // 400 s is past the slow interval, so "edge" would be due by its last try; the age check comes
  // first and drops it.
  clock_.advance(seconds(400));
  EXPECT_EQ(ids(o->due(clock_.now())), std::vector<std::string>{});  // edge expired, mailed never
  EXPECT_EQ(ids(o->pending("Q")), std::vector<std::string>{"mailed-young"});
  // The drop inside due was saved too, leaving one row in the file.
  EXPECT_EQ(decodeOutbox(::zv::test::slurp(file_))->size(), 1u);
}

TEST_F(OutboxTest, LinesLoadedFromTheFileAreDueAtTheFirstPassInTimeAndSequenceOrder) {
  {
    auto o = open();
    o->add("P", "b", "t", 2, fromUnixSeconds(kT0), "e");
    o->add("P", "a", "t", 1, fromUnixSeconds(kT0), "e");
    o->add("P", "c", "t", 0, fromUnixSeconds(kT0 - 1), "e");
  }
  auto o = open();
  // The clock has not moved since the adds, so these rows are due only because a loaded row has no
  // last try time. "c" leads by its earlier time, then "a" with 1 comes before "b" with 2.
  EXPECT_EQ(ids(o->due(clock_.now())), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids(o->pending("P")), (std::vector<std::string>{"c", "a", "b"}));
  o->done("a");
  o->done("nothing");
  EXPECT_EQ(ids(open()->pending("P")), (std::vector<std::string>{"c", "b"}));
}

TEST_F(OutboxTest, WritesTheFileAsOtherCopiesReadIt) {
  auto o = open();
  // Sequence number 0, an empty error and no mailed flag, so those three keys are missing from
  // this row below.
  o->add("P", "L1", "hi", 0, fromUnixSeconds(kT0), "");
  o->add("P", "L2", "yo", 3, fromUnixSeconds(kT0), "refused");
  // Clears the "refused" error as well, which is why L2 is expected without "last_err".
  o->markMailed("L2");
  EXPECT_EQ(::zv::test::slurp(file_),
            "{\n  \"unsent\": [\n"
            "    {\n      \"id\": \"L1\",\n      \"peer\": \"P\",\n      \"text\": \"hi\",\n"
            "      \"at\": 1700000000,\n      \"tries\": 1\n    },\n"
            "    {\n      \"id\": \"L2\",\n      \"peer\": \"P\",\n      \"text\": \"yo\",\n"
            "      \"at\": 1700000000,\n      \"seq\": 3,\n      \"tries\": 1,\n"
            "      \"mailed\": true\n    }\n  ]\n}");
  o->done("L1");
  o->done("L2");
  EXPECT_EQ(::zv::test::slurp(file_), "{\n  \"unsent\": null\n}");
}

TEST_F(OutboxTest, ReadsAByteOrderMarkAndKeepsADamagedFileAside) {
  ::zv::test::writeFile(file_, "\xEF\xBB\xBF{\"unsent\":[{\"id\":\"x\",\"peer\":\"P\",\"at\":5}]}");
  EXPECT_EQ(open()->count(), 1u);
  ::zv::test::writeFile(file_, "{\"unsent\": [");
  auto o = open();
  EXPECT_EQ(o->count(), 0u);
  EXPECT_EQ(logs_.count("[chat] the unsent messages could not be read ("), 1);
  // The suffix is the clock's unix time when the load failed, and the copy holds the damaged bytes
  // unchanged.
  EXPECT_EQ(::zv::test::slurp(file_.string() + ".damaged-1700000000"), "{\"unsent\": [");
}

TEST(OutboxMemory, WithoutAPathTheOutboxWorksInMemory) {
  ManualClock clock;
  Outbox o("", clock);
  // Returns at once for an empty path, and the save inside add does the same.
  o.load();
  o.add("P", "L", "t", 0, clock.now(), "e");
  EXPECT_EQ(o.count(), 1u);
}

}  // namespace
}  // namespace zv::chat
