/*
 * Runs the machine list against a fake service whose answer is held behind a gate, so the tests
 * decide when a fetch ends. lists_ counts the list requests, which shows whether a read was served
 * from the cache.
 */
#include "client/accounts/account_area.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/json/gojson.h"

namespace zv::accounts {
namespace {

// An account area signed in to a service whose machine list waits until it is let go.
class AccountAreaTest : public ::testing::Test {
 protected:
  // Signs in through the real start and verify calls, because machines() returns null without a
  // token.
  AccountAreaTest() {
    accountClient::Options o;
    o.role = "listener";
    o.base = "http://svc.test";
    o.clock = &clock_;
    o.fetch = [this](const http::ClientRequest& r) -> Result<http::ClientResponse> {
      if (r.url.ends_with("/api/account/me")) {
        // Counted before the wait, so a test can see that a fetch has begun while it is still
        // blocked.
        ++lists_;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
        if (failing_) return makeError(Errc::kClosed, "connection refused");
        return http::ClientResponse{200, R"({"machines":[{"peer":"SELF"},{"peer":"B"}]})", "OK"};
      }
      if (r.url.ends_with("/api/account/verify")) {
        return http::ClientResponse{200, R"({"token":"T"})", "OK"};
      }
      return http::ClientResponse{200, "{}", "OK"};
    };
    client_ = std::make_unique<accountClient>(std::move(o));
    EXPECT_TRUE(client_->start("u@x.test"));
    EXPECT_TRUE(client_->verify("1", "", "", "", "", "zarvane"));
    // No background runner, log or roster is given, so a stale list is fetched on the calling
    // thread.
    area_ = std::make_unique<AccountArea>(AccountAreaDeps{
        .client = *client_, .self = [] { return std::string("SELF"); }, .clock = clock_});
  }
  void letGo() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  Deadline soon() const { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

  ManualClock clock_;
  std::atomic<int> lists_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, failing_ = false;
  std::unique_ptr<accountClient> client_;
  std::unique_ptr<AccountArea> area_;
};

TEST_F(AccountAreaTest, ConcurrentReadersShareOneFetchAndTheListIsFreshForAMinute) {
  std::vector<json::Json> got(4);
  std::vector<std::thread> readers;
  // Each reader writes its own element of got, and the vector is never resized, so the references
  // stay valid.
  for (auto& g : got) readers.emplace_back([&] { g = area_->machines(soon()); });
  while (lists_ == 0) std::this_thread::yield();
  // Opened only once a fetch is pending; readers arriving later find the fresh cache, so the count
  // stays 1 either way.
  letGo();
  for (auto& t : readers) t.join();
  EXPECT_EQ(lists_, 1);
  for (const auto& g : got) EXPECT_EQ(g.size(), 2u);

  (void)area_->machines(soon());
  EXPECT_EQ(lists_, 1);
  // Exactly kCacheFresh is already too old, since the freshness test is a strict less-than.
  clock_.advance(kCacheFresh);
  // The readers are joined, so nothing else reads the flag now.
  failing_ = true;  // a failed fetch answers the stale list
  EXPECT_EQ(area_->machines(soon()).size(), 2u);
  EXPECT_EQ(lists_, 2);
}

TEST_F(AccountAreaTest, SignedOutThereIsNoListAndTheCacheIsDropped) {
  letGo();
  EXPECT_EQ(area_->machines(soon()).size(), 2u);
  client_->signOut();
  EXPECT_TRUE(area_->machines(soon()).is_null());
  // Still 1: the signed-out read returned before reaching the service.
  EXPECT_EQ(lists_, 1);
}

}  // namespace
}  // namespace zv::accounts
