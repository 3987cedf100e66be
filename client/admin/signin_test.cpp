/*
 * Drives sessions, throttle and sign-in with a manual clock, so hours pass without waiting and the
 * exact edges of each time limit can be tested. The throttle tests depend on its sweep threshold
 * of 1,024 records, and the last test checks that building a sign-in empties the configuration's
 * password.
 */
#include "client/admin/signin.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::admin {
namespace {

using namespace std::chrono_literals;

TEST(Sessions, LastTwelveHoursAndEndOnDrop) {
  ManualClock clock;
  Sessions s;
  auto a = s.Issue(clock.now());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(a->find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(s.Valid(*a, clock.now()));
  EXPECT_FALSE(s.Valid("", clock.now()));
  EXPECT_FALSE(s.Valid("unknown", clock.now()));

  // Exactly 12 hours is still inside the lifetime; one second more is outside.
  clock.advance(12h);
  EXPECT_TRUE(s.Valid(*a, clock.now()));  // used a moment before the end
  clock.advance(1s);
  EXPECT_FALSE(s.Valid(*a, clock.now()));

  auto b = s.Issue(clock.now());
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  s.Drop(*b);
  // Dropping a token that was never issued must do nothing.
  s.Drop("unknown");
  EXPECT_FALSE(s.Valid(*b, clock.now()));
}

TEST(Throttle, TenWrongInARowLockForAMinuteThenCountingStartsAgain) {
  ManualClock clock;
  Throttle t;
  const std::string addr = "192.0.2.7";
  // The nine failures span 90 minutes, far beyond the 15-minute forgetting age, yet they add up
  // because one record is too few to start a sweep.
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(t.Fail(addr, clock.now()), i);
    clock.advance(10min);  // however far apart
  }
  EXPECT_FALSE(t.LockedFor(addr, clock.now()));
  EXPECT_EQ(t.Fail(addr, clock.now()), 10);
  auto left = t.LockedFor(addr, clock.now());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 60s);
  EXPECT_FALSE(t.LockedFor("192.0.2.8", clock.now()));  // per address
  // The lock is over at exactly 60 s, and the count restarts at 1 since the tenth failure reset
  // it.
  clock.advance(60s);
  EXPECT_FALSE(t.LockedFor(addr, clock.now()));
  EXPECT_EQ(t.Fail(addr, clock.now()), 1);

  // A right password clears the count.
  for (int i = 0; i < 3; ++i) t.Fail(addr, clock.now());
  t.Succeed(addr);
  EXPECT_EQ(t.Fail(addr, clock.now()), 1);
}

TEST(Throttle, ManyAddressesAreSweptOnceOld) {
  ManualClock clock;
  Throttle t;
  // With "recent" this makes 1,024 records, added without a sweep because the size is checked
  // before each insertion.
  for (int i = 0; i < 1023; ++i) t.Fail("10.0." + std::to_string(i), clock.now());
  clock.advance(10min);
  t.Fail("recent", clock.now());
  clock.advance(6min);
  EXPECT_EQ(t.size(), 1024u);  // swept only from 1,024 records on
  // The 1,023 old records are now 16 minutes old and go; "recent" is 6 minutes old and stays. With
  // "fresh" that leaves two, and the next failure of "recent" returns 2, its earlier one still
  // counted.
  t.Fail("fresh", clock.now());
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.Fail("recent", clock.now()), 2);
}

TEST(SignIn, HoldsThePasswordOnlyAsARecord) {
  ManualClock clock;
  Config cfg{"0.0.0.0:1", "secret123", "", ""};
  auto s = SignIn::fromConfig(cfg, clock);
  ASSERT_TRUE(s);
  EXPECT_TRUE(cfg.Pass.empty());
  EXPECT_TRUE((*s)->Locked());
  EXPECT_TRUE((*s)->AcceptsPassword("secret123"));
  EXPECT_FALSE((*s)->AcceptsPassword("secret12"));
  EXPECT_FALSE((*s)->AcceptsPassword(""));

  Config open{"127.0.0.1:1", "", "", ""};
  auto o = SignIn::fromConfig(open, clock);
  ASSERT_TRUE(o);
  EXPECT_FALSE((*o)->Locked());
  EXPECT_FALSE((*o)->AcceptsPassword("anything"));
}

}  // namespace
}  // namespace zv::admin
