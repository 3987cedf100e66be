/*
 * Runs MappingKeeper against an in-memory gateway and checks mapping, retry, renewal and removal.
 * The keeper owns the FakeMapper, so each test holds a shared State to set its behaviour
 * beforehand and inspect its calls afterwards. The keeper works on its own thread, so tests wait
 * on condition variables, through Observed for published lists or State for add calls, with a 10 s
 * limit.
 */
#include "libp2p/nat/port_mapper.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace libp2p::nat {
namespace {

// A gateway double: grants what it is told, fails the first `failFirst` adds, and records
// every call.
class FakeMapper : public PortMapper {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int failFirst = 0;
    std::chrono::seconds grant{3600};
    uint16_t shift = 0;  // external = internal + shift
    int adds = 0;
    std::vector<Mapping> removed;
  };
  explicit FakeMapper(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::string method() const override { return "fake"; }
  zv::Result<std::string> externalAddress() override { return std::string("203.0.113.7"); }
  zv::Result<Mapping> add(Proto proto, uint16_t port, std::chrono::seconds) override {
    std::lock_guard lk(s_->mu);
    // Refused calls count too.
    ++s_->adds;
    s_->cv.notify_all();
    if (s_->failFirst > 0) {
      --s_->failFirst;
      return zv::makeError(zv::Errc::kFailed, "fake: refused");
    }
    return Mapping{proto, port, static_cast<uint16_t>(port + s_->shift), s_->grant};
  }
  zv::Status remove(const Mapping& m) override {
    std::lock_guard lk(s_->mu);
    s_->removed.push_back(m);
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<Mapping>> changes;

  MappingKeeper::OnChange hook() {
    // Captures this, so an Observed must outlive the keeper; the tests declare it first for that
    // reason.
    return [this](const std::vector<Mapping>& now) {
      std::lock_guard lk(mu);
      changes.push_back(now);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return changes.size() >= n; });
  }
};

TEST(MappingKeeper, MapsEveryPortReportsTheGrantAndRemovesThemOnStop) {
  auto st = std::make_shared<FakeMapper::State>();
  st->shift = 1000;
  Observed seen;
  MappingKeeper keeper(std::make_unique<FakeMapper>(st), {});
  keeper.start(zv::Context::root(), {{Proto::kTcp, 4001}, {Proto::kUdp, 4002}}, seen.hook());
  ASSERT_TRUE(seen.waitFor(1));
  {
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.changes[0].size(), 2u);
    EXPECT_EQ(seen.changes[0][0].externalPort, 5001);
    EXPECT_EQ(seen.changes[0][1].proto, Proto::kUdp);
    EXPECT_EQ(seen.changes[0][1].externalPort, 5002);
  }
  // Already set here, because the worker fetches the address before it adds and publishes in the
  // same round.
  EXPECT_EQ(keeper.externalAddress(), "203.0.113.7");
  keeper.stop();
  std::lock_guard lk(st->mu);
  // Removal follows the order in which the ports were given, so index 0 is TCP 4001, mapped to
  // 5001.
  ASSERT_EQ(st->removed.size(), 2u);
  EXPECT_EQ(st->removed[0].externalPort, 5001);
  EXPECT_TRUE(keeper.current().empty());
}

TEST(MappingKeeper, RetriesAFailedMappingAfterTheRetryInterval) {
  auto st = std::make_shared<FakeMapper::State>();
  st->failFirst = 2;
  Observed seen;
  MappingKeeper::Options opt;
  opt.retry = std::chrono::milliseconds(1);
  MappingKeeper keeper(std::make_unique<FakeMapper>(st), opt);
  keeper.start(zv::Context::root(), {{Proto::kTcp, 4001}}, seen.hook());
  // Two refusals leave the list empty, which is no change, so the first callback comes from the
  // third add.
  ASSERT_TRUE(seen.waitFor(1));
  keeper.stop();
  std::lock_guard lk(st->mu);
  // Exactly 3: after the success the 3600 s grant puts the next add 1800 s away.
  EXPECT_EQ(st->adds, 3);
  EXPECT_EQ(keeper.current().size(), 0u);
}

TEST(MappingKeeper, RenewsAPermanentMappingAtTheRefreshInterval) {
  auto st = std::make_shared<FakeMapper::State>();
  // A zero grant makes the keeper use refreshPermanent in place of half the lifetime.
  st->grant = std::chrono::seconds(0);
  MappingKeeper::Options opt;
  opt.refreshPermanent = std::chrono::milliseconds(1);
  MappingKeeper keeper(std::make_unique<FakeMapper>(st), opt);
  keeper.start(zv::Context::root(), {{Proto::kTcp, 4001}});
  {
    std::unique_lock lk(st->mu);
    // Waits on the add count because renewals with the same port publish nothing new. The lock
    // must be released before stop(), since remove() on the worker takes the same mutex and the
    // join would hang.
    ASSERT_TRUE(st->cv.wait_for(lk, std::chrono::seconds(10), [&] { return st->adds >= 3; }));
  }
  keeper.stop();
}

TEST(MappingKeeper, StopsPromptlyWhenTheParentContextIsCancelled) {
  auto st = std::make_shared<FakeMapper::State>();
  auto parent = zv::Context::root();
  Observed seen;
  MappingKeeper keeper(std::make_unique<FakeMapper>(st), {});
  keeper.start(parent, {{Proto::kTcp, 4001}}, seen.hook());
  // Makes sure a mapping exists before the cancellation, so that there is one to remove.
  ASSERT_TRUE(seen.waitFor(1));
  parent->cancel();
  keeper.stop();  // joins; a keeper that ignored the context would sleep for 30 minutes
  std::lock_guard lk(st->mu);
  EXPECT_EQ(st->removed.size(), 1u);
}

}  // namespace
}  // namespace libp2p::nat
