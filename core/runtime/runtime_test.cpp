/*
 * Runs the runtime, its task groups, wake events, tickers and blocking pool on real threads. A
 * typical test starts a Runtime, puts work into a TaskGroup on its executor, then stops the group
 * and joins it before it reads the result. Waits of an hour stand for work that ends only when it
 * is cancelled, and limits such as ten seconds are upper bounds that a passing run does not use
 * up. The ManualClock test needs no threads.
 */
#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <tuple>

#include "core/base/clock.h"
#include "core/runtime/ticker.h"
#include "core/runtime/wake_event.h"
#include "core/testing/eventually.h"

namespace zv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;

// A coroutine that waits on a timer far longer than any test runs.
asio::awaitable<void> waitLong(std::atomic<bool>* ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  // as_tuple returns the error of a cancelled wait as a value instead of throwing it, so the line
  // below still runs. The flag thus tells a coroutine that was cancelled and ran to its end from
  // one whose frame was destroyed while waiting.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  ended->store(true);
}

TEST(TaskGroup, StopEndsWaitingCoroutinesAndJoinSeesThemGone) {
  Runtime rt(2);
  TaskGroup group(rt.executor());
  std::atomic<bool> a{false}, b{false};
  ASSERT_TRUE(group.spawn("a", waitLong(&a)));
  ASSERT_TRUE(group.spawn("b", waitLong(&b)));
  // Both timers have an hour to go, so this join must run out of time. It leaves the tasks
  // running, and their names can still be read.
  EXPECT_FALSE(group.join(20ms));
  EXPECT_EQ(group.running(), (std::vector<std::string>{"a", "b"}));

  group.stop("test over");
  ASSERT_TRUE(group.join(10s));
  EXPECT_TRUE(a && b);
  EXPECT_TRUE(group.running().empty());
  EXPECT_TRUE(group.context()->cancelled());
  EXPECT_EQ(group.context()->reason(), "test over");
}

TEST(TaskGroup, StoppedGroupRefusesNewTasks) {
  Runtime rt(1);
  TaskGroup group(rt.executor());
  group.stop();
  std::atomic<bool> ran{false};
  // A refused task is reported by false and must not run later either; the join below then has
  // nothing to wait for.
  EXPECT_FALSE(group.post("late", [&] { ran = true; }));
  EXPECT_FALSE(group.spawn("late", waitLong(&ran)));
  EXPECT_TRUE(group.join(1s));
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, ParentContextEndsTheGroupsContextAndFailuresAreLogged) {
  Runtime rt(1);
  auto parent = Context::root();
  std::promise<std::string> logged;
  TaskGroup group(rt.executor(), parent,
                  [&](std::string_view line) { logged.set_value(std::string(line)); });
  // The group catches what a task throws and turns it into a log line with the task's name. The
  // promise carries that line from the runtime's thread to this one.
  ASSERT_TRUE(group.post("broken", [] { throw std::runtime_error("no disk"); }));
  auto f = logged.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "task broken failed: no disk");
  parent->cancel("parent gone");
  // Checked without waiting, because cancelling the parent reaches the group's context before
  // cancel returns.
  EXPECT_TRUE(group.context()->cancelled());
}

TEST(Runtime, ShutdownStopsAndJoinsTheRootGroup) {
  Runtime rt(2);
  std::atomic<bool> ended{false};
  ASSERT_TRUE(rt.tasks().spawn("long wait", waitLong(&ended)));
  EXPECT_TRUE(rt.shutdown(10s).empty());
  EXPECT_TRUE(ended);
  // The root group still exists after the shutdown, but it takes no more tasks.
  EXPECT_FALSE(rt.tasks().spawn("after", waitLong(&ended)));
}

// A coroutine outside any task group (a host's stream handler, say) still waiting when the
// runtime shuts down is destroyed by the shutdown, not later with the io_context: its
// destructors may refer to objects that go between the two.
TEST(Runtime, ShutdownDestroysCoroutinesStillParkedInTheLoop) {
  // Its destructor runs when the coroutine frame goes, whether the coroutine ended or was
  // destroyed while waiting.
  struct Mark {
    std::atomic<bool>* gone;
    ~Mark() { gone->store(true); }
  };
  // The flags are declared before the runtime so that they outlive it: destroying the parked frame
  // writes to gone.
  std::atomic<bool> parked{false}, gone{false}, ended{false};
  Runtime rt(1);
  // The pointers are passed as parameters, which are copied into the coroutine frame. Captures
  // would live in the lambda object, which is gone at the end of this statement while the
  // coroutine goes on.
  asio::co_spawn(
      rt.executor(),
      [](std::atomic<bool>* parked, std::atomic<bool>* gone,
         std::atomic<bool>* ended) -> asio::awaitable<void> {
        Mark mark{gone};
        parked->store(true);
        co_await waitLong(ended);
      }(&parked, &gone, &ended),
      asio::detached);
  // Without this wait the shutdown could come before the coroutine has started, and there would be
  // no Mark to watch.
  ASSERT_TRUE(eventually([&] { return parked.load(); }));
  // The list is empty although the coroutine is still waiting, since it was never a task of the
  // root group.
  EXPECT_TRUE(rt.shutdown(10s).empty());
  EXPECT_TRUE(gone);
  // Still false: the frame was destroyed at its wait and not resumed past it.
  EXPECT_FALSE(ended);
}

// Runs one wait of `wake` in `group` and hands back how it ended.
std::future<WakeEvent::End> waitIn(TaskGroup& group, WakeEvent& wake, ContextPtr ctx,
                                   std::chrono::steady_clock::duration d, bool wakeable) {
  // Shared with the coroutine, which sets the value after this function has returned. The wake
  // event is passed by reference and must outlive the wait.
  auto p = std::make_shared<std::promise<WakeEvent::End>>();
  auto f = p->get_future();
  group.spawn("wait",
              [](WakeEvent& w, ContextPtr c, std::chrono::steady_clock::duration d, bool wakeable,
                 std::shared_ptr<std::promise<WakeEvent::End>> p) -> asio::awaitable<void> {
                p->set_value(co_await w.wait(c, d, wakeable));
              }(wake, ctx, d, wakeable, p));
  return f;
}

TEST(WakeEvent, EndsByWakeTimeOrCancellation) {
  Runtime rt(2);
  TaskGroup group(rt.executor());
  WakeEvent wake;
  auto ctx = Context::root();

  // A wake sent before the wait is kept for it, and used up by it.
  wake.notify();
  EXPECT_EQ(waitIn(group, wake, ctx, 1h, true).get(), WakeEvent::End::kWoken);
  // Had the first wait left the wake in place, this one would end as woken instead of running its
  // millisecond.
  EXPECT_EQ(waitIn(group, wake, ctx, 1ms, true).get(), WakeEvent::End::kElapsed);

  // A wake during the wait ends it.
  auto woken = waitIn(group, wake, ctx, 1h, true);
  // The wake is sent again and again because the wait may not have begun yet; whether it comes
  // before or during the wait, the end is the same.
  ASSERT_TRUE(eventually([&] {
    wake.notify();
    return woken.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(woken.get(), WakeEvent::End::kWoken);

  // A wait that is not wakeable lets the wake lie and runs its time.
  wake.clear();
  wake.notify();
  EXPECT_EQ(waitIn(group, wake, ctx, 1ms, false).get(), WakeEvent::End::kElapsed);
  // The wake that the previous wait passed over is still there for this one.
  EXPECT_EQ(waitIn(group, wake, ctx, 1h, true).get(), WakeEvent::End::kWoken);

  auto cancelled = waitIn(group, wake, ctx, 1h, true);
  // The cancellation may arrive before the wait has begun or during it; both must end it as
  // cancelled.
  ctx->cancel();
  EXPECT_EQ(cancelled.get(), WakeEvent::End::kCancelled);
}

TEST(Ticker, StepsEveryPeriodOnKickAndOnceMoreAtTheEnd) {
  Runtime rt(2);
  TaskGroup group(rt.executor());
  std::atomic<int> fast{0}, slow{0};
  auto ticking = Ticker::start(group, "fast", {.period = 1ms}, [&] { ++fast; });
  // With a period of an hour, a step of this ticker can come only from a kick or from the end of
  // the group.
  auto kicked = Ticker::start(group, "slow", {.period = 1h, .finalStep = true}, [&] { ++slow; });
  ASSERT_TRUE(ticking && kicked);
  EXPECT_TRUE(eventually([&] { return fast >= 3; }));
  EXPECT_EQ(slow, 0);
  kicked->kick();
  EXPECT_TRUE(eventually([&] { return slow == 1; }));

  group.stop();
  ASSERT_TRUE(group.join(10s));
  EXPECT_EQ(slow, 2);  // the final step
  // The count includes the final step: one for the kick and one for the end.
  EXPECT_EQ(kicked->steps(), 2u);
  // A stopped group takes no ticker, and start reports that with null.
  EXPECT_EQ(Ticker::start(group, "late", {.period = 1ms}, [] {}), nullptr);
}

TEST(Ticker, FirstStepCanRunAtOnce) {
  Runtime rt(1);
  TaskGroup group(rt.executor());
  std::atomic<int> n{0};
  // first replaces the period for the first step alone; without it the step would be an hour away.
  auto t = Ticker::start(group, "now", {.period = 1h, .first = 0s}, [&] { ++n; });
  EXPECT_TRUE(eventually([&] { return n == 1; }));
}

TEST(BlockingPool, OffloadRunsOnThePoolAndResumesOnTheCallersExecutor) {
  // One thread for the runtime and two for blocking work, so the function cannot run on the
  // caller's thread unless offload fails to hand it over.
  Runtime rt(1, nullptr, 2);
  std::promise<std::tuple<std::thread::id, std::thread::id, bool>> seen;
  rt.tasks().spawn("offload", [](Runtime& rt, auto& seen) -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    std::function<std::thread::id()> where = [] { return std::this_thread::get_id(); };
    const auto inside = co_await offload(rt.blocking(), std::move(where));
    // This runs after the co_await, so it tells whether the coroutine came back to the io_context
    // or went on in the blocking pool.
    seen.set_value({caller, inside, rt.context().get_executor().running_in_this_thread()});
  }(rt, seen));
  // Blocking here is fine because the test's own thread is not one of the runtime's.
  auto [caller, inside, resumedOnRuntime] = seen.get_future().get();
  EXPECT_NE(caller, inside);
  EXPECT_TRUE(resumedOnRuntime);

  // Blocking work in a group is joined with the group and ends with its context.
  TaskGroup group(rt.executor());
  // The third argument runs this task on the blocking pool while the group still counts it. On the
  // default executor the sleep would hold the runtime's only thread. It sleeps on the group's
  // context, so stopping the group ends the hour early.
  ASSERT_TRUE(group.post(
      "blocks", [ctx = group.context()] { ctx->sleepFor(std::chrono::hours(1)); },
      rt.blocking().executor()));
  EXPECT_FALSE(group.join(20ms));
  group.stop();
  EXPECT_TRUE(group.join(10s));
}

TEST(ManualClock, MovesWallAndSteadyTimeTogetherAndWallTimeAlone) {
  ManualClock clock(fromUnixSeconds(1'800'000'000));
  const auto steady = clock.steadyNow();
  clock.advance(90s);
  EXPECT_EQ(unixSeconds(clock.now()), 1'800'000'090);
  EXPECT_EQ(clock.steadyNow() - steady, 90s);
  // Setting the wall time, here far back to 5, leaves the steady time at 90 s, so measured
  // intervals survive a jump of the clock.
  clock.set(fromUnixSeconds(5));
  EXPECT_EQ(unixSeconds(clock.now()), 5);
  EXPECT_EQ(clock.steadyNow() - steady, 90s);
  const auto before = std::chrono::steady_clock::now();
  // The system clock must use the same time base as std::chrono::steady_clock, or the two readings
  // could not be compared.
  EXPECT_GE(systemClock().steadyNow(), before);
}

}  // namespace
}  // namespace zv
