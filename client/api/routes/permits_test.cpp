/*
 * Runs the permit handlers against a real queue object, with no HTTP server in between. Each test
 * starts askPermit as a coroutine on the runner's executor, spins until its row shows up, then
 * calls a handler directly and compares the exact response body. A grant needs both sides to move:
 * the handler waits for the asker to report whether the grant was stored.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "client/api/routes/approvals.h"
#include "libp2p/testing/runner.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;

http::Request permitRequest(std::string method, std::string query) {
  http::Request r;
  r.method = std::move(method);
  r.rawQuery = query;
  r.target = "/api/permits/resolve?" + query;
  return r;
}

class PermitRoutes : public ::testing::Test {
 protected:
  std::string call(void (*h)(ApprovalQueues&, const http::Request&, http::Response&),
                   const http::Request& r) {
    http::Response w;
    h(q_, r, w);
    allow_ = w.header("Allow");
    return w.body;
  }
  // Declared before runner_, so it is destroyed after it: the queues outlive the executor whose
  // coroutines use them.
  ApprovalQueues q_{{nullptr, 60s, [](std::string_view) {}, {}}};
  libp2p::test::Runner runner_{1};
  std::string allow_;
};

TEST_F(PermitRoutes, ListsWaitingRequestsAndOnlyAPostAnswersOne) {
  EXPECT_EQ(call(handlePermitPending, permitRequest("GET", "")), "[]\n");
  auto asker = boost::asio::co_spawn(runner_.executor(), q_.askPermit("u", "box", "chat", ""),
                                     boost::asio::use_future);
  while (q_.permitRows().empty()) std::this_thread::yield();
  EXPECT_EQ(call(handlePermitPending, permitRequest("GET", "")),
            "[{\"id\":\"1\",\"label\":\"box\",\"cap\":\"chat\",\"waiting\":0}]\n");

  // Each request carries allow=1, so a method that slipped through would grant and remove the row.
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    EXPECT_EQ(call(handlePermitResolve, permitRequest(method, "id=1&allow=1")),
              "{\"error\":\"use POST to answer a permission request\"}\n");
    EXPECT_EQ(allow_, "POST");
  }
  EXPECT_EQ(q_.permitRows().size(), 1u);  // still waiting: nothing was decided

  // The handler returns only after stored() has been called below, so it needs its own thread. The
  // id "%201%20" decodes to " 1 " and is trimmed to "1".
  auto resolved = std::async(std::launch::async, [&] {
    return call(handlePermitResolve, permitRequest("POST", "id=%201%20&allow=1"));
  });
  auto answer = asker.get();
  EXPECT_TRUE(answer);
  answer.stored({});  // the grant reached the allowlist
  EXPECT_EQ(resolved.get(), "{\"ok\":true}\n");
  // The first answer removed the row, so this takes the not-found branch, whose text has no
  // prefix.
  EXPECT_EQ(call(handlePermitResolve, permitRequest("POST", "id=1&allow=1")),
            "{\"error\":\"that request is no longer waiting\"}\n");
}

TEST_F(PermitRoutes, OnlyAllowOneGrants) {
  for (const char* allow : {"true", "yes", "TRUE", ""}) {
    auto asker = boost::asio::co_spawn(runner_.executor(), q_.askPermit("u", "box", "chat", ""),
                                       boost::asio::use_future);
    while (q_.permitRows().empty()) std::this_thread::yield();
    // The id is read from the row because each round of the loop makes a new request.
    const std::string id = q_.permitRows()[0].id;
    EXPECT_EQ(call(handlePermitResolve, permitRequest("POST", "id=" + id + "&allow=" + allow)),
              "{\"ok\":true}\n");
    EXPECT_FALSE(asker.get()) << allow;
  }
}

TEST_F(PermitRoutes, AGrantTheAllowlistCouldNotSaveIsAnError) {
  // The queues come in as a parameter, not a capture: the lambda object is a temporary, and
  // captures would die with it while the coroutine is still suspended.
  auto asker = boost::asio::co_spawn(
      runner_.executor(),
      [](ApprovalQueues& q) -> boost::asio::awaitable<bool> {
        auto a = co_await q.askPermit("u", "box", "chat", "");
        if (a.stored) a.stored(makeError(Errc::kIo, "write a: no space left on device"));
        co_return a.granted;
      }(q_),
      boost::asio::use_future);
  while (q_.permitRows().empty()) std::this_thread::yield();
  EXPECT_EQ(call(handlePermitResolve, permitRequest("POST", "id=1&allow=1")),
            "{\"error\":\"the grant could not be saved and was not made: write a: no space left "
            "on device\"}\n");
  // Waits for the coroutine to end before the fixture goes away.
  asker.get();
}

}  // namespace
}  // namespace zv::api
