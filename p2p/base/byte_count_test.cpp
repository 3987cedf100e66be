// The byte count of streams a handler table lets through, on a real loopback connection.
#include "p2p/base/byte_count.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"
#include "p2p/base/handler_table.h"

namespace zv::p2p {
namespace {

namespace test = libp2p::test;

// One call of the count, kept apart from the others so that a test can see how many reports came
// as well as their sum.
struct Count {
  std::string peer, channel;
  std::uint64_t read = 0, written = 0;
};

class ByteCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerTable table;
    table.add({"/t/exempt/1", {}, test::echo});
    table.add({{"/t/chat/1", {.capability = "chat"}, test::echo},
               {"/t/files/1", {.capability = "files"}, test::echo}});
    StreamGate gate;
    // The reason is filled in even when the answer is yes; the table reads it only on a refusal.
    gate.allowed = [](const libp2p::PeerId&, std::string_view cap) {
      return std::make_pair(cap == "chat", std::string("switched off"));
    };
    const PeerBytes count = [this](const libp2p::PeerId& peer, std::string_view channel,
                                   std::uint64_t read, std::uint64_t written) {
      std::lock_guard lock(mu_);
      counts_.push_back({peer.toBase58(), std::string(channel), read, written});
    };
    gate.watch = [count](libp2p::StreamPtr s) {
      // Worked out in its own statement because the next one moves `s`, and the order in which
      // call arguments are evaluated is not fixed.
      std::string channel = connChannel(*s);
      return countPeerStream(std::move(s), std::move(channel), count);
    };
    listener_ = net_.listening();
    // The installed handlers hold copies of the rows and the gate, so both locals may end with
    // SetUp().
    table.install(*listener_, gate);
    dialer_ = net_.make();
    ASSERT_TRUE(net_.connect(dialer_, listener_));
  }
  // The count callback writes to mu_ and counts_, which are destroyed before net_. Closing the
  // network here comes before any member goes.
  void TearDown() override { net_.close(); }

  // Returns a copy, so callers can walk it without the lock while more reports arrive.
  std::vector<Count> counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  std::pair<std::uint64_t, std::uint64_t> totals() {
    std::uint64_t r = 0, w = 0;
    for (const auto& c : counts()) {
      r += c.read;
      w += c.written;
    }
    return {r, w};
  }

  test::LoopbackHosts net_;
  libp2p::HostPtr listener_, dialer_;
  std::mutex mu_;
  std::vector<Count> counts_;  // guarded by mu_
};

TEST_F(ByteCountTest, EveryByteOfAStreamLetThroughIsCountedOnceAndALongOneWhileItRuns) {
  // 3 * 1,048,576 + 1,000 = 3,146,728 bytes: the odd 1,000 make sure that something is left over
  // for the flush at the end.
  constexpr std::size_t kSize = 3 * kByteCountFlush + 1000;
  for (const char* proto : {"/t/exempt/1", "/t/chat/1"}) {
    SCOPED_TRACE(proto);
    {
      std::lock_guard lock(mu_);
      // Each protocol starts from an empty list, so the totals below belong to one transfer.
      counts_.clear();
    }
    EXPECT_EQ(net_.run(test::echoOutcome(dialer_, listener_->id(), test::pattern(kSize, 3),
                                         {.protocol = proto, .writeChunk = 64 * 1024})),
              "ok");
    // The handler's stream is counted to the end once the handler dropped it.
    ASSERT_TRUE(zv::test::eventually([&] { return totals().second == kSize; }));
    // Needs no wait of its own: the echo reads a byte before it writes it, and a flush hands over
    // both counters together.
    EXPECT_EQ(totals().first, kSize);
    const auto all = counts();
    // Three full piles, or two and a remainder when chunks overshoot the bound, make at least
    // three reports; counting only at the end would make one.
    EXPECT_GE(all.size(), 3u) << "counted while the stream ran, not only at its end";
    for (const auto& c : all) {
      EXPECT_EQ(c.peer, dialer_->id().toBase58());
      EXPECT_EQ(c.channel, "direct");
      // A flush with nothing in either counter must not reach the callback.
      EXPECT_TRUE(c.read > 0 || c.written > 0);
    }
  }

  // A refused stream never reaches the count.
  {
    std::lock_guard lock(mu_);
    counts_.clear();
  }
  EXPECT_NE(net_.run(test::echoOutcome(dialer_, listener_->id(), test::pattern(1000, 1),
                                       {.protocol = "/t/files/1"})),
            "ok");
  // Can be checked without waiting. The gate refuses before the watch wraps the stream, so no
  // counting stream exists that could report late.
  EXPECT_TRUE(counts().empty());
}

}  // namespace
}  // namespace zv::p2p
