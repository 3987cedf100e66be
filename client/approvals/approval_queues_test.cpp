/*
 * Plays both sides of the waiting queues: askers run as coroutines on a two-thread runner while
 * the test body acts as the owner and answers by id. A test usually spins until the queue shows
 * the expected row or waiter count, then answers, then collects the futures, since an answer given
 * before the entry exists would find nothing. The manual clock feeds the reported waiting times,
 * but the wait limit runs on real time, so a silent owner is tested with a 1 ms limit.
 */
#include "client/approvals/approval_queues.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "libp2p/testing/runner.h"

namespace zv::approvals {
namespace {

using namespace std::chrono_literals;
using zv::ManualClock;

class Queues : public ::testing::Test {
 protected:
  // The queue holds a mutex and cannot be moved, so it is returned as a temporary and built in
  // place in the test's own variable.
  ApprovalQueues make(std::chrono::steady_clock::duration limit = 60s) {
    return ApprovalQueues({&clock_,
                           limit,
                           [this](std::string_view l) {
                             std::lock_guard lock(mu_);
                             logs_.emplace_back(l);
                           },
                           {}});
  }
  // Waits (without a time limit of its own) until the queue lists n askers' entries.
  template <class F>
  void until(F cond) {
    while (!cond()) std::this_thread::yield();
  }
  // Starts a wait on the runner's threads; the future gives its result.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> wait) {
    // The coroutine may hold a reference to the test's local queue, so each future has to be
    // collected before that queue goes out of scope.
    return boost::asio::co_spawn(runner_.executor(), std::move(wait), boost::asio::use_future);
  }
  // An asker as the permit service is: a grant is stored (with `storing` as the outcome).
  static boost::asio::awaitable<bool> askAndStore(ApprovalQueues& q, std::string user,
                                                  std::string note, Status storing = {}) {
    // The owner's resolvePermit blocks on a grant until `stored` is called, so an asker that
    // skipped that call would hold the owner for the whole confirm time. After a refusal `stored`
    // is empty.
    auto a = co_await q.askPermit(std::move(user), "box", "chat", std::move(note));
    if (a.stored) a.stored(storing);
    co_return a.granted;
  }
  libp2p::test::Runner runner_{2};
  ManualClock clock_{zv::WallTime(std::chrono::seconds(1'800'000'000))};
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(Queues, JoinedAskersShareOneEntryAndOneAnswerSettlesThemAll) {
  auto q = make();
  auto a = start(askAndStore(q, "u", "hi"));
  until([&] { return q.permitRows().size() == 1; });
  auto joined = q.enqueuePermit("u", "other label", "chat", "");  // an empty note keeps "hi"
  auto b = start(askAndStore(q, "u", "later"));
  // Two coroutines plus the handle taken directly make 3. The row count cannot show this, because
  // joining leaves the list at one row.
  until([&] { return joined->waiters == 3; });
  clock_.advance(75s);
  auto rows = q.permitRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "1");
  EXPECT_EQ(rows[0].label, "box");
  EXPECT_EQ(rows[0].note, "later");
  EXPECT_EQ(rows[0].waiting, 75);

  EXPECT_TRUE(q.resolvePermit("1", true));   // once the grant is stored
  // The entry is still found because `joined` keeps its place in it; releasing that last place
  // below is what turns the same id into kNotFound.
  EXPECT_TRUE(q.resolvePermit("1", false));  // still listed: answered ok, the first answer stands
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  q.releasePermit(joined);
  EXPECT_TRUE(q.permitRows().empty());
  auto gone = q.resolvePermit("1", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Errc::kNotFound);
}

TEST_F(Queues, AGrantThatCouldNotBeStoredIsTheOwnersError) {
  auto q = make();
  auto unsaved = start(askAndStore(q, "u", "", makeError(Errc::kIo, "write a: no space left")));
  until([&] { return q.permitRows().size() == 1; });
  auto st = q.resolvePermit("1", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "write a: no space left");
  EXPECT_EQ(st.error().kind, Errc::kIo);
  EXPECT_TRUE(unsaved.get());  // the owner said yes; keeping it is what failed

  // A peer that left the list meanwhile is a failed grant too, not a request gone.
  auto unlisted = start(askAndStore(q, "v", "", makeError(Errc::kNotFound, "no such user")));
  // unsaved.get() above made sure the first request had left the list, so the single row seen here
  // belongs to v.
  until([&] { return q.permitRows().size() == 1; });
  st = q.resolvePermit(q.permitRows()[0].id, true);
  ASSERT_FALSE(st);
  // The asker's kNotFound is turned into kFailed, since kNotFound from resolvePermit means that no
  // entry waits under the id.
  EXPECT_EQ(st.error().kind, Errc::kFailed);
  unlisted.get();

  // A refusal stores nothing and is answered at once, even with nobody to confirm.
  auto refused = q.enqueuePermit("w", "box", "chat", "");
  EXPECT_TRUE(q.resolvePermit(refused->id, false, 0s));
  q.releasePermit(refused);
}

TEST_F(Queues, OneCounterNumbersEveryKindOfRequest) {
  auto q = make();
  auto device = q.enqueue("dev", "");
  auto chat = q.enqueuePermit("u", "u", "chat", "");
  auto files = q.enqueuePermit("u", "u", "files", "");
  EXPECT_EQ(device->id, "1");
  EXPECT_EQ(chat->id, "2");
  EXPECT_EQ(files->id, "3");
  EXPECT_EQ(q.nextId(), "4");
  auto rows = q.pendingRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "dev");  // no label given: the short id
  q.release(device);
  EXPECT_TRUE(q.pendingRows().empty());
}

TEST_F(Queues, AFloodOfNewDevicesIsRefusedOnceTheQueueIsFull) {
  auto q = make(1ms);
  std::vector<std::shared_ptr<PendingApproval>> held;
  for (std::size_t i = 0; i < kMaxPendingDevices; ++i) {
    held.push_back(q.enqueue("dev" + std::to_string(i), ""));
    ASSERT_TRUE(held.back());
  }
  // This join raises dev0 to two waiters but leaves the number of distinct devices at 64.
  EXPECT_TRUE(q.enqueue("dev0", ""));  // a device already waiting still joins
  EXPECT_FALSE(q.enqueue("one-more", ""));
  EXPECT_FALSE(start(q.awaitApproval("one-more", "", nullptr)).get().approved);
  EXPECT_EQ(logs_.back(),
            "[auth] one-more asked to be let in while too many requests already wait; refusing");
  // The last entry, dev63, has a single waiter, so one release removes it and frees a device slot.
  // Releasing dev0 once would free none, as it was joined above.
  q.release(held.back());
  EXPECT_TRUE(q.enqueue("one-more", ""));
}

TEST_F(Queues, ASilentOwnerMeansNo) {
  auto q = make(1ms);
  EXPECT_FALSE(start(q.askPermit("u", "box", "chat", "")).get());
  EXPECT_EQ(logs_.back(), "[permit] nobody answered box's request for chat within 1ms; refusing");
  EXPECT_TRUE(q.permitRows().empty());
  EXPECT_FALSE(start(q.awaitApproval("dev", "", nullptr)).get().approved);
  EXPECT_TRUE(q.pendingRows().empty());
}

TEST_F(Queues, AnAskerThatGoesAwayIsTakenOffTheScreen) {
  auto q = make();
  auto gone = Context::root()->child();
  auto waiting = start(q.awaitApproval("dev", "d", gone));
  until([&] { return q.pendingRows().size() == 1; });
  gone->cancel();
  EXPECT_FALSE(waiting.get().approved);
  EXPECT_TRUE(q.pendingRows().empty());
  EXPECT_EQ(logs_.back(), "[auth] dev stopped waiting; taking its request off the screen");
}

TEST_F(Queues, AUserLetInElsewhereReleasesItsWaitingRequestWithThatEnd) {
  auto q = make();
  auto waiting = start(q.awaitApproval("dev", "", nullptr));
  until([&] { return q.pendingRows().size() == 1; });
  const auto end = clock_.now() + 1h;
  q.releasePending("dev", end);
  auto out = waiting.get();
  EXPECT_TRUE(out.approved);
  EXPECT_EQ(out.until, end);
}

TEST_F(Queues, ManyAskersWaitAtOnceWithoutAThreadEachAndAllWakeOnTheAnswer) {
  auto q = make();
  std::vector<std::future<bool>> askers;
  for (int i = 0; i < 100; ++i)
    askers.push_back(start(askAndStore(q, "u" + std::to_string(i % 10), "")));
  // The 100 askers share 10 user ids, giving 10 entries of 10 waiters each. If a wait held a
  // thread, the count would stick at 2 and this loop would not end.
  until([&] { return q.waiting() == 100; });  // on a runner of two threads
  // The rows are a snapshot, so entries may leave the queue while the loop answers them.
  for (const auto& row : q.permitRows()) EXPECT_TRUE(q.resolvePermit(row.id, true));
  for (auto& a : askers) EXPECT_TRUE(a.get());
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_TRUE(q.permitRows().empty());
}

TEST_F(Queues, BeyondTheWaiterLimitARequestIsRefusedAtOnce) {
  auto q = make();
  std::vector<std::shared_ptr<PendingPermit>> held;
  // All 256 join one entry, which shows that the limit counts waiters and not rows, and the device
  // queue below is refused by the same count.
  for (std::size_t i = 0; i < kMaxOwnerWaiters; ++i)
    held.push_back(q.enqueuePermit("u", "box", "chat", ""));
  EXPECT_FALSE(q.enqueuePermit("u", "box", "chat", ""));
  EXPECT_FALSE(q.enqueue("dev", ""));
  EXPECT_FALSE(start(q.askPermit("v", "other", "files", "")).get());
  EXPECT_EQ(logs_.back(),
            "[permit] other asked for files while too many requests already wait; refusing");
  q.releasePermit(held.back());
  EXPECT_TRUE(q.enqueue("dev", ""));
}

TEST_F(Queues, AnAskerJoiningAnAnsweredRequestGetsTheAnswerAtOnce) {
  auto q = make();
  auto first = q.enqueuePermit("u", "box", "chat", "");
  // The owner's answer waits for the grant to be stored, which the asker does.
  auto answered = std::async(std::launch::async, [&] { return q.resolvePermit(first->id, true); });
  while (!first->decision.outcome()) std::this_thread::yield();
  EXPECT_TRUE(start(askAndStore(q, "u", "")).get());
  EXPECT_TRUE(answered.get());
  q.releasePermit(first);
  EXPECT_TRUE(q.permitRows().empty());
}

}  // namespace
}  // namespace zv::approvals
