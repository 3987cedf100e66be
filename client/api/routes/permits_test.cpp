#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/api/routes/approvals.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;

http::Request request(std::string method, std::string query) {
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
  ApprovalQueues q_{{nullptr, 60s, [](std::string_view) {}, {}}};
  std::string allow_;
};

TEST_F(PermitRoutes, ListsWaitingRequestsAndOnlyAPostAnswersOne) {
  EXPECT_EQ(call(handlePermitPending, request("GET", "")), "[]\n");
  auto asker = std::async(std::launch::async, [&] { return q_.askPermit("u", "box", "chat", ""); });
  while (q_.permitRows().empty()) std::this_thread::yield();
  EXPECT_EQ(call(handlePermitPending, request("GET", "")),
            "[{\"id\":\"1\",\"label\":\"box\",\"cap\":\"chat\",\"waiting\":0}]\n");

  for (const char* method : {"GET", "HEAD", "PUT"}) {
    EXPECT_EQ(call(handlePermitResolve, request(method, "id=1&allow=1")),
              "{\"error\":\"use POST to answer a permission request\"}\n");
    EXPECT_EQ(allow_, "POST");
  }
  EXPECT_EQ(q_.permitRows().size(), 1u);  // still waiting: nothing was decided

  EXPECT_EQ(call(handlePermitResolve, request("POST", "id=%201%20&allow=1")), "{\"ok\":true}\n");
  EXPECT_TRUE(asker.get());
  EXPECT_EQ(call(handlePermitResolve, request("POST", "id=1&allow=1")),
            "{\"error\":\"that request is no longer waiting\"}\n");
}

TEST_F(PermitRoutes, OnlyAllowOneGrants) {
  for (const char* allow : {"true", "yes", "TRUE", ""}) {
    auto asker =
        std::async(std::launch::async, [&] { return q_.askPermit("u", "box", "chat", ""); });
    while (q_.permitRows().empty()) std::this_thread::yield();
    const std::string id = q_.permitRows()[0].id;
    EXPECT_EQ(call(handlePermitResolve, request("POST", "id=" + id + "&allow=" + allow)),
              "{\"ok\":true}\n");
    EXPECT_FALSE(asker.get()) << allow;
  }
}

}  // namespace
}  // namespace zv::api
