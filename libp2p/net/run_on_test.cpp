#include "libp2p/net/run_on.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace libp2p::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The caller is cancelled after the task was handed over; the task completes and the caller
// resumes before the cancellation reaches the task's side. (With co_spawn's own forwarding,
// the last step read a signal the caller had already freed: AddressSanitizer reports it.)
TEST(RunOn, ACancellationArrivingAfterTheTaskEndedFindsNothingFreed) {
  asio::io_context callerCtx, taskCtx;
  asio::cancellation_signal cancel;
  std::optional<int> got;
  asio::co_spawn(
      callerCtx,
      [](asio::any_io_executor on, std::optional<int>& got) -> Task<void> {
        co_await asio::this_coro::throw_if_cancelled(false);  // as in the runtime's task groups
        got = co_await runOn(on, []() -> Task<int> { co_return 7; }());
      }(taskCtx.get_executor(), got),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  callerCtx.poll();                                // the caller hands the task over and waits
  cancel.emit(asio::cancellation_type::terminal);  // the forward queues behind the task
  // One step at a time on the task's side, so the forward stays queued there while the task
  // ends and the caller resumes and lets go of what it set up for the task.
  for (int step = 0; step < 8 && !got; ++step) {
    taskCtx.run_one();
    callerCtx.restart();
    callerCtx.poll();
  }
  EXPECT_EQ(got, 7);
  taskCtx.restart();
  taskCtx.poll();  // the forward arrives last
  EXPECT_TRUE(taskCtx.stopped());
}

// A cancellation while the task waits reaches the task, which ends early.
TEST(RunOn, CancellingTheCallerCancelsTheTaskOnItsExecutor) {
  asio::io_context callerCtx, taskCtx;
  asio::cancellation_signal cancel;
  std::optional<bool> aborted;
  asio::co_spawn(
      callerCtx,
      [](asio::any_io_executor on, std::optional<bool>& aborted) -> Task<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        aborted = co_await runOn(on, []() -> Task<bool> {
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return ec == asio::error::operation_aborted;
        }());
      }(taskCtx.get_executor(), aborted),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  callerCtx.poll();
  taskCtx.poll();  // the task is waiting on its timer
  cancel.emit(asio::cancellation_type::terminal);
  for (int round = 0; round < 8 && !aborted; ++round) {
    taskCtx.restart();
    taskCtx.poll();
    callerCtx.restart();
    callerCtx.poll();
  }
  EXPECT_EQ(aborted, true);
}

}  // namespace
}  // namespace libp2p::detail
