/*
 * Checks the duration choices as a table, then plays one device's admission through the real
 * handlers and queues. The second test needs two sides at once: a coroutine that asks and waits,
 * and the test thread that lists and resolves as the owner would. A manual clock keeps expiries
 * and waiting times exact.
 */
#include "client/api/routes/approvals.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "libp2p/testing/runner.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;

TEST(ApprovalDuration, FollowsTheChoiceAndFallsBackToADay) {
  struct Case {
    std::string_view dur, hours;
    std::chrono::nanoseconds want;
    std::string_view label;
  };
  // The rows after " 5 " all fall back to a day for different reasons: not positive, trailing
  // text, above the hour cap though it fits 64 bits, a choice in the wrong case, and no choice.
  const Case cases[] = {
      {"perm", "", 0ns, "ever"},
      {"week", "", 168h, "168h0m0s"},
      {"hours", " 5 ", 5h, "5h0m0s"},
      {"hours", "0", 24h, "24h0m0s"},
      {"hours", "-3", 24h, "24h0m0s"},
      {"hours", "2x", 24h, "24h0m0s"},
      {"hours", "99999999999", 24h, "24h0m0s"},
      {"Week", "", 24h, "24h0m0s"},
      {"", "", 24h, "24h0m0s"},
  };
  for (const auto& c : cases) {
    auto d = webApprovalDuration(c.dur, c.hours);
    EXPECT_EQ(d, c.want) << c.dur << "/" << c.hours;
    EXPECT_EQ(durationLabel(d), c.label) << c.dur << "/" << c.hours;
  }
  // A fixed, nonzero now, so the zero time of "perm" cannot be mistaken for now plus nothing.
  const zv::WallTime now(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(webApprovalExpiry("perm", "", now), zv::WallTime{});
  EXPECT_EQ(webApprovalExpiry("hours", "0", now), now + 24h);
}

http::Request request(std::string method, std::string query) {
  http::Request r;
  r.method = std::move(method);
  r.rawQuery = query;
  r.target = "/api/pending/resolve?" + query;
  return r;
}

TEST(ApprovalRoutes, ADeviceWaitsUntilAPostLetsItInForTheChosenTime) {
  zv::ManualClock clock(zv::WallTime(std::chrono::seconds(1'800'000'000)));
  ApprovalQueues q({&clock, 60s, [](std::string_view) {}, {}});
  // Each call gets a fresh response, so a body cannot carry over from the one before.
  auto call = [&](auto&& h, const http::Request& r) {
    http::Response w;
    h(r, w);
    return w.body;
  };
  auto pending = [&](const http::Request& r, http::Response& w) { handlePending(q, r, w); };
  auto resolve = [&](const http::Request& r, http::Response& w) { handleResolve(q, clock, r, w); };
  EXPECT_EQ(call(pending, request("GET", "")), "[]\n");

  // The asker runs apart from the test thread, because a resolve call needs the storing result
  // while the test thread is still inside that call.
  libp2p::test::Runner runner(1);
  // An asker as the allowlist is: it tells how storing the admission went.
  auto ask = [&](std::string user, Status storing) {
    // The lambda captures nothing and takes its texts by value, so the suspended coroutine keeps
    // its own copies after ask returns. Only the queues are held by reference.
    auto wait = [](ApprovalQueues& q, std::string user,
                   Status storing) -> boost::asio::awaitable<access::Approval> {
      auto a = co_await q.awaitApproval(user, "", nullptr);
      if (a.stored) a.stored(storing);
      co_return a;
    };
    return boost::asio::co_spawn(runner.executor(), wait(q, std::move(user), std::move(storing)),
                                 boost::asio::use_future);
  };
  // The coroutine starts on its own time, so the loop below waits for its row to show up; listing
  // at once could still find an empty array.
  auto asker = ask("12D3KooWlongDeviceIdentity", {});
  while (q.pendingRows().empty()) std::this_thread::yield();
  // The listing shortens the identity to its last ten characters, and waited is 0 because the
  // manual clock has not moved.
  EXPECT_EQ(
      call(pending, request("GET", "")),
      "[{\"id\":\"1\",\"user_id\":\"…ceIdentity\",\"label\":\"…ceIdentity\",\"waited\":0}]\n");
  // Neither this GET nor the unknown id 9 below may use up request 1, which the later POST still
  // has to find.
  EXPECT_EQ(call(resolve, request("GET", "id=1&allow=1")),
            "{\"error\":\"use POST to answer an access request\"}\n");
  EXPECT_EQ(call(resolve, request("POST", "id=9&allow=1")),
            "{\"error\":\"request expired or already handled\"}\n");
  EXPECT_EQ(call(resolve, request("POST", "id=1&allow=true&dur=hours&hours=0")),
            "{\"status\":\"ok\"}\n");
  auto out = asker.get();
  EXPECT_TRUE(out.approved);
  // hours=0 was sent, so the fallback of 24 hours must arrive at the asker.
  EXPECT_EQ(out.until, clock.now() + 24h);

  // An approval that could not be saved is an error for the owner, not "ok".
  auto unsaved = ask("12D3KooWsecondDevice", makeError(Errc::kIo, "write a: no space left"));
  while (q.pendingRows().empty()) std::this_thread::yield();
  // The second request gets id 2, and the storing error reported by the asker comes back in the
  // owner's answer.
  EXPECT_EQ(call(resolve, request("POST", "id=2&allow=1")),
            "{\"error\":\"the approval was not saved: write a: no space left\"}\n");
  // Waits for the coroutine to finish before the queues it refers to go out of scope.
  unsaved.get();
}

}  // namespace
}  // namespace zv::api
