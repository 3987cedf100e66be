/*
 * Checks the two state holders: which fields each setter changes or leaves, that snapshots hand
 * out the stored object itself, and that reads stay consistent beside a concurrent writer.
 */
#include "core/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zv::session {
namespace {

struct AddrInfo {
  std::string id;
  std::vector<std::string> addrs;
};
using Ptr = std::shared_ptr<const AddrInfo>;

// Each call allocates a new object, so comparing pointers tells the same object from an equal one.
Ptr info(std::string id) { return std::make_shared<const AddrInfo>(AddrInfo{std::move(id), {}}); }

TEST(SignalPeerState, ReadyClearsTheRetryAndSetsTheStatus) {
  SignalPeerState<AddrInfo> s;
  auto empty = s.Snapshot();
  EXPECT_EQ(empty.info, nullptr);
  EXPECT_EQ(empty.status, "");
  EXPECT_EQ(empty.retry, Clock::time_point{});

  // A time other than zero, so that the clearing by SetReady() below can be seen.
  const auto later = Clock::now() + std::chrono::seconds(10);
  s.SetStatus("signal unreachable, retrying", later);
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.status, "signal unreachable, retrying");
  EXPECT_EQ(snap.retry, later);

  const Ptr found = info("found"), dial = info("dial");
  s.SetReady(found, dial);
  snap = s.Snapshot();
  EXPECT_EQ(snap.info, found);  // the same object, not a copy
  EXPECT_EQ(snap.dial, dial);
  EXPECT_EQ(snap.status, "signal ready");
  EXPECT_EQ(snap.retry, Clock::time_point{});

  s.SetStatus("lost", later);
  EXPECT_EQ(s.Snapshot().info, found);  // the status leaves the information alone
  s.SetReady(nullptr, nullptr);
  snap = s.Snapshot();
  EXPECT_EQ(snap.info, nullptr);
  EXPECT_EQ(snap.dial, nullptr);
  EXPECT_EQ(snap.status, "lost");  // no information: status and retry stay
  EXPECT_EQ(snap.retry, later);
}

TEST(SignalPeerState, ASnapshotNeverMixesTwoUpdates) {
  SignalPeerState<AddrInfo> s;
  // Both pointers of a pair carry the same id, so a snapshot that mixed `a` with `b2` would show
  // two different ids.
  const Ptr a = info("a"), a2 = info("a"), b = info("b"), b2 = info("b");
  // Stored before the writer starts, because the reading loop dereferences info and dial without a
  // null check.
  s.SetReady(a, a2);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even passes store the b pair and odd ones the a pair, starting with b at 0.
    for (int i = 0; !stop; ++i) i % 2 ? s.SetReady(a, a2) : s.SetReady(b, b2);
  });
  for (int i = 0; i < 100'000; ++i) {
    auto snap = s.Snapshot();
    ASSERT_EQ(snap.info->id, snap.dial->id);
  }
  stop = true;
  writer.join();
}

TEST(RemotePeerState, KeepsTheTargetAndItsLabelTogether) {
  RemotePeerState<AddrInfo> r;
  EXPECT_EQ(r.Snapshot().info, nullptr);
  const Ptr p = info("peer");
  r.Set(p, "office pc");
  auto snap = r.Snapshot();
  EXPECT_EQ(snap.info, p);
  EXPECT_EQ(snap.label, "office pc");
}

}  // namespace
}  // namespace zv::session
