#include "client/chat/seen_lines.h"

#include <gtest/gtest.h>

#include "client/chat/forgotten.h"

namespace zv::chat {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const WallTime kSeenT0 = fromUnixSeconds(1'700'000'000);

TEST(SeenLines, ALineIsNewOnceWithinThirtyMinutesAndNewAgainAfter) {
  SeenLines seen;
  EXPECT_TRUE(seen.firstTime("A", "L1", kSeenT0));
  EXPECT_FALSE(seen.firstTime("A", " L1 ", kSeenT0 + seconds(1800)));  // the edge still counts
  EXPECT_TRUE(seen.firstTime("B", "L1", kSeenT0));                     // another conversation
  EXPECT_TRUE(seen.firstTime("A", "L1", kSeenT0 + minutes(31)));       // not refreshed above
  EXPECT_TRUE(seen.firstTime("A", " ", kSeenT0));
  EXPECT_TRUE(seen.firstTime("A", "", kSeenT0));
  EXPECT_EQ(seen.size(), 2u);  // blank ids are never recorded
}

TEST(SeenLines, AFullTableDropsStaleEntriesThenTheOldest) {
  SeenLines seen;
  for (std::size_t i = 0; i < SeenLines::kMaxEntries; ++i) {
    ASSERT_TRUE(seen.firstTime("A", std::to_string(i), kSeenT0 + seconds(i % 2 ? 0 : 1)));
  }
  // 31 minutes on, every entry is stale: all go.
  EXPECT_TRUE(seen.firstTime("A", "new", kSeenT0 + minutes(31)));
  EXPECT_EQ(seen.size(), 1u);

  SeenLines fresh;
  for (std::size_t i = 0; i < SeenLines::kMaxEntries; ++i) {
    ASSERT_TRUE(fresh.firstTime("A", std::to_string(i), kSeenT0 + seconds(i == 7 ? 0 : 5)));
  }
  EXPECT_TRUE(fresh.firstTime("A", "new", kSeenT0 + seconds(10)));
  EXPECT_EQ(fresh.size(), SeenLines::kMaxEntries);
  EXPECT_FALSE(fresh.firstTime("A", "8", kSeenT0 + seconds(10)));  // the others stayed
  EXPECT_TRUE(fresh.firstTime("A", "7", kSeenT0 + seconds(10)));   // the oldest went
}

TEST(Forgotten, RemembersAPeerForFiveMinutesInclusive) {
  Forgotten f;
  f.note(" peer1 ", kSeenT0);
  f.note("  ", kSeenT0);
  EXPECT_TRUE(f.recently("peer1", kSeenT0 + minutes(5)));
  EXPECT_FALSE(f.recently("peer1", kSeenT0 + minutes(5) + seconds(1)));
  EXPECT_FALSE(f.recently("peer2", kSeenT0));
}

}  // namespace
}  // namespace zv::chat
