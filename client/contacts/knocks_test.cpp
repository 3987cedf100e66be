/*
 * Runs a KnockStore on made-up times to check its repeat window, text limits, refusals, capacity
 * and weekly sweep. Each test has a store of its own, and from() builds the requests. The time
 * given to record() is the moment of receipt, while the one given to from() is the request time;
 * the last test sets them apart.
 */
#include "client/contacts/knocks.h"

#include <gtest/gtest.h>

namespace zv::contacts {
namespace {

using std::chrono::seconds;
constexpr std::int64_t kKnocksT0 = 1'700'000'000;
const WallTime kKnocksStart = WallTime(seconds(kKnocksT0));
constexpr auto kDay = std::chrono::hours(24);

std::int64_t secs(WallTime t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }

// The name is padded with spaces, so tests that compare names also check the trimming.
KnockStore::Request from(std::string peer, WallTime at, std::string name = "pc") {
  return {.peer = std::move(peer),
          .name = " " + name + " ",
          .os = "Linux (amd64)",
          .code = "c",
          .at = secs(at)};
}

TEST(KnockStore, RepeatsWithinThreeSecondsCountOnce) {
  KnockStore s;
  EXPECT_TRUE(s.record(kKnocksStart, from("A", kKnocksStart, "first")));
  EXPECT_FALSE(
      s.record(kKnocksStart + std::chrono::milliseconds(2999), from("A", kKnocksStart, "second")));
  EXPECT_EQ(s.list().at(0).name, "first");
  // Exactly 3 s is no longer a repeat, and the new knock replaces the waiting one.
  const auto later = kKnocksStart + seconds(3);
  EXPECT_TRUE(s.record(later, from("A", later, "third")));
  ASSERT_EQ(s.list().size(), 1u);
  EXPECT_EQ(s.list()[0].name, "third");
  EXPECT_EQ(s.list()[0].at, kKnocksT0 + 3);
  EXPECT_EQ(s.list()[0].os, "Linux (amd64)");
}

TEST(KnockStore, KeepsLongTextsFromStrangersCut) {
  KnockStore s;
  auto req = from("A", kKnocksStart, std::string(100'000, 'n'));
  req.os = std::string(5000, 'o');
  ASSERT_TRUE(s.record(kKnocksStart, req));
  // The padding is trimmed before the cut, so all 160 kept bytes are from the name itself.
  EXPECT_EQ(s.list()[0].name, std::string(160, 'n') + "...");
  EXPECT_EQ(s.list()[0].os.size(), 163u);
}

TEST(KnockStore, ARefusedPeerIsNotRecordedForSevenDays) {
  KnockStore s;
  ASSERT_TRUE(s.record(kKnocksStart, from("A", kKnocksStart)));
  ASSERT_TRUE(s.take("A"));
  EXPECT_FALSE(s.take("A"));
  s.refuse("A", kKnocksStart);
  const auto sixDays = kKnocksStart + 6 * kDay;
  EXPECT_FALSE(s.record(sixDays, from("A", sixDays)));
  EXPECT_TRUE(s.list().empty());
  // The extra second matters: a refusal exactly 7 days old is still in force.
  const auto later = kKnocksStart + 7 * kDay + seconds(1);
  EXPECT_TRUE(s.record(later, from("A", later)));
}

TEST(KnockStore, FiftyWaitAtMostAndOldKnocksAreSwept) {
  KnockStore s;
  // The peers differ, so the 3 s window does not apply although they knock 1 s apart.
  for (int i = 0; i < 50; ++i) {
    const auto t = kKnocksStart + seconds(i);
    ASSERT_TRUE(s.record(t, from("P" + std::to_string(i), t)));
  }
  // A repeat from a peer already waiting pushes nobody out.
  const auto t60 = kKnocksStart + seconds(60);
  EXPECT_TRUE(s.record(t60, from("P10", t60)));
  EXPECT_EQ(s.list().size(), 50u);
  // The 51st peer. P10 now carries second 60, so P0 at second 0 is the oldest and goes.
  EXPECT_TRUE(s.record(t60, from("new", t60)));
  const auto list = s.list();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.back().peer, "P1");  // P0 had the oldest request time
  EXPECT_EQ(list.front().at, kKnocksT0 + 60);

  // A knock recorded more than a week after the others sweeps them away.
  const auto late = kKnocksStart + 8 * kDay;
  EXPECT_TRUE(s.record(late, from("late", late)));
  EXPECT_EQ(s.list().size(), 1u);
}

TEST(KnockStore, AMailedKnockKeepsItsOwnRequestTime) {
  KnockStore s;
  auto req = from("A", kKnocksStart - 6 * kDay);
  req.unverifiedName = true;
  ASSERT_TRUE(s.record(kKnocksStart, req));
  EXPECT_EQ(s.list()[0].at, kKnocksT0 - 6 * 24 * 3600);
  EXPECT_TRUE(s.list()[0].unverifiedName);
  // Its week runs from its request time.
  const auto t = kKnocksStart + kDay + seconds(1);
  // The first knock was received only a day ago, but its request is now 7 days and 1 s old, so
  // recording B sweeps it.
  EXPECT_TRUE(s.record(t, from("B", t)));
  EXPECT_EQ(s.list().size(), 1u);
}

}  // namespace
}  // namespace zv::contacts
