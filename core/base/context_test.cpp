/*
 * Checks how cancellation spreads, that callbacks run once, and that a blocked sleep wakes up.
 */
#include "core/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zv {
namespace {

TEST(Context, CancellingAParentCancelsItsChildrenButNotTheOtherWay) {
  auto root = Context::root();
  auto a = root->child();
  auto b = a->child();
  auto sibling = root->child();
  // The leaf goes first: a must still be live afterwards, or its own cancel would prove nothing.
  b->cancel();
  EXPECT_TRUE(b->cancelled());
  EXPECT_FALSE(a->cancelled());
  a->cancel("stopping");
  EXPECT_TRUE(a->cancelled());
  EXPECT_FALSE(sibling->cancelled());
  root->cancel();
  EXPECT_TRUE(sibling->cancelled());
}

TEST(Context, CallbacksRunOnceAndNotAfterTheirRegistrationIsDropped) {
  auto ctx = Context::root();
  int kept = 0, dropped = 0;
  auto r1 = ctx->onCancel([&] { ++kept; });
  {
    auto r2 = ctx->onCancel([&] { ++dropped; });
  }
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // Registered after the cancel, so it runs inside onCancel itself.
  auto r3 = ctx->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, SleepEndsEarlyWhenCancelledFromAnotherThread) {
  auto ctx = Context::root();
  std::thread t([ctx] { ctx->cancel(); });
  // The cancel may land before or during the sleep; both must give false well within the hour.
  EXPECT_FALSE(ctx->sleepFor(std::chrono::hours(1)));
  t.join();
  EXPECT_TRUE(Context::root()->sleepFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace zv
