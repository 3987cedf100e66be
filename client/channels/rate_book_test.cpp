// Remembered channel rates: how long a note is shown, when it lets a speed test be skipped,
// and how it reaches a path without overwriting a live measurement.
#include "client/channels/rate_book.h"

#include <gtest/gtest.h>

#include "client/dialer/path_channel.h"

namespace zv::channels {
namespace {

using namespace std::chrono_literals;

TEST(RateBook, RecallNeedsTheSameRouteWithinFifteenMinutesAndSkippingTheSameConnection) {
  ManualClock clock;
  zvRateBook book(clock);
  book.note("P", "nat", "/ip4/1.2.3.4/tcp/5", "c1", 3.5, 1.25);

  struct Case {
    std::chrono::minutes after;
    std::string route, conn;
    bool shown, skipped;
  } cases[] = {
      {0min, "/ip4/1.2.3.4/tcp/5", "c1", true, true},
      {14min, "/ip4/1.2.3.4/tcp/5", "c1", true, true},
      {14min, "/ip4/1.2.3.4/tcp/5", "c2", true, false},  // same route, new connection
      {14min, "/ip4/9.9.9.9/tcp/5", "c1", false, false},
      {14min, "", "c1", false, false},
      {16min, "/ip4/1.2.3.4/tcp/5", "c1", false, true},
      {29min, "/ip4/1.2.3.4/tcp/5", "c1", false, true},
      {31min, "/ip4/1.2.3.4/tcp/5", "c1", false, false},
      {14min, "/ip4/1.2.3.4/tcp/5", "", true, false},
  };
  const WallTime noted = clock.now();
  for (const auto& c : cases) {
    clock.set(noted + c.after);
    SCOPED_TRACE(testing::Message() << c.after.count() << " min " << c.route << " " << c.conn);
    auto shown = book.recall("P", "nat", c.route);
    EXPECT_EQ(shown.has_value(), c.shown);
    if (shown) {
      EXPECT_EQ(shown->Up, 3.5);
      EXPECT_EQ(shown->Down, 1.25);
      EXPECT_EQ(shown->At, noted);
    }
    EXPECT_EQ(book.recallSameLink("P", "nat", c.route, c.conn).has_value(), c.skipped);
  }
  // Other peers and channels have nothing.
  clock.set(noted);
  EXPECT_FALSE(book.recall("Q", "nat", "/ip4/1.2.3.4/tcp/5"));
  EXPECT_FALSE(book.recall("P", "lan", "/ip4/1.2.3.4/tcp/5"));
}

TEST(RateBook, NotesNothingWithoutRatesOrNamesAndANewerNoteReplaces) {
  ManualClock clock;
  zvRateBook book(clock);
  book.note("P", "nat", "/r", "c", 0, 0);
  book.note("P", "nat", "/r", "c", -1, 0);
  book.note("", "nat", "/r", "c", 1, 1);
  book.note("P", "", "/r", "c", 1, 1);
  book.note("P", "nat", "", "c", 1, 1);
  EXPECT_FALSE(book.recall("P", "nat", "/r"));
  book.note("P", "nat", "/r", "c", 0, 2);  // one direction is enough
  ASSERT_TRUE(book.recall("P", "nat", "/r"));
  book.note("P", "nat", "/s", "d", 5, 6);
  EXPECT_FALSE(book.recall("P", "nat", "/r"));
  EXPECT_EQ(book.recall("P", "nat", "/s")->Up, 5);
}

TEST(RateBook, KeepsABoundedNumberOfPeersDroppingTheLeastRecentlyNoted) {
  ManualClock clock;
  zvRateBook book(clock);
  for (std::size_t i = 0; i < zvRateBook::kMaxPeers; ++i) {
    book.note("P" + std::to_string(i), "nat", "/r", "c", 1, 1);
    clock.advance(1ms);
  }
  book.note("P0", "lan", "/r", "c", 1, 1);  // P0 is noted again: P1 is now the oldest
  book.note("new", "nat", "/r", "c", 1, 1);
  EXPECT_TRUE(book.recall("new", "nat", "/r"));
  EXPECT_TRUE(book.recall("P0", "nat", "/r"));
  EXPECT_FALSE(book.recall("P1", "nat", "/r"));
  EXPECT_TRUE(book.recall("P2", "nat", "/r"));
}

TEST(RateBook, SeedingShowsTheNoteAsRememberedButNeverOverALiveRate) {
  ManualClock clock;
  zvRateBook book(clock);
  dialer::pathChannel path("nat", nullptr, clock);
  const ChannelLink link{"/ip4/1.2.3.4/tcp/5", "c1"};
  book.note("P", "nat", link.route, link.conn, 4, 2);
  const WallTime noted = clock.now();
  clock.advance(90s);

  // No connection: no route, nothing seeded.
  EXPECT_FALSE(seedRememberedChannel(path, book, "P", ChannelLink{}));
  EXPECT_EQ(channelMeasuredAgo(path, clock.now()), 0);

  ASSERT_TRUE(seedRememberedChannel(path, book, "P", link));
  EXPECT_TRUE(path.isRemembered());
  EXPECT_EQ(path.measured().up, 4);
  EXPECT_EQ(path.measured().at, noted);
  EXPECT_EQ(channelMeasuredAgo(path, clock.now()), 90);  // from the measurement itself

  // A live measurement clears the mark and is never replaced by a note.
  path.setMeasured(7, 8);
  EXPECT_FALSE(path.isRemembered());
  EXPECT_FALSE(seedRememberedChannel(path, book, "P", link));
  EXPECT_EQ(path.measured().up, 7);

  // Remembering the live rate and keeping it over the same connection only.
  rememberChannelRate(path, book, "P", link);
  path.clearMeasured();
  EXPECT_FALSE(keepLastChannelRate(path, book, "P", {link.route, "c2"}));
  EXPECT_FALSE(path.isRemembered());
  auto kept = keepLastChannelRate(path, book, "P", link);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Down, 8);
  EXPECT_TRUE(path.isRemembered());
  EXPECT_EQ(path.measured().down, 8);
}

}  // namespace
}  // namespace zv::channels
