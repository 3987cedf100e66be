/*
 * Runs the real answering handlers between two loopback hosts and checks both what the dialer gets
 * back and what the listener records in answerer_: totals, busy speed-test peers and live probe
 * streams. A test opens streams from the dialer, drives them with the speedwire client calls, then
 * reads answerer_ directly. The listener may notice a finished test or a closed stream later than
 * the dialer does, so checks that depend on its progress poll with eventually.
 */
#include "client/measure/measure_handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"
#include "p2p/speedwire/speedwire.h"

namespace zv::measure {
namespace {

using libp2p::StreamPtr;
using libp2p::Task;
using namespace std::chrono_literals;

// A listener host answering the measurement protocols and a dialer host, on loopback.
class MeasureHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = net_.listening();
    dialer_ = net_.make();
    registerMeasureHandlers(*listener_, answerer_);
    auto c = net_.connect(dialer_, listener_);
    ASSERT_TRUE(c) << c.error().text;
  }
  // The hosts go before answerer_, which their handlers use.
  void TearDown() override { net_.close(); }
  // Offers exactly one protocol and gives up after 10 s. A failure is recorded without ending the
  // test and yields null, so callers assert on the result before using it.
  StreamPtr open(std::string_view proto) {
    auto s = net_.run(dialer_->newStream(listener_->id(), {std::string(proto)},
                                         {.deadline = libp2p::Clock::now() + 10s}));
    EXPECT_TRUE(s) << s.error().text;
    return s ? *s : nullptr;
  }
  static bool eventually(const std::function<bool()>& f) { return zv::test::eventually(f); }

  // Members are destroyed in reverse order, so answerer_ would go before net_; the explicit close
  // in TearDown is what ends the hosts first.
  libp2p::test::LoopbackHosts net_;
  measureAnswerer answerer_;
  libp2p::HostPtr listener_, dialer_;
};

TEST_F(MeasureHandlersTest, SizedTestsAnswerAndCountEveryRequest) {
  auto s = open(kSpeedTestSized);
  ASSERT_TRUE(s);
  // Both requests use the same stream one after the other, and each counts as a frame of its own:
  // one stream, two frames, 1,348,576 bytes.
  auto up = net_.run(speedwire::runUpload(*s, 1'048'576, nullptr));
  ASSERT_TRUE(up) << up.error().text;
  auto down = net_.run(speedwire::runDownload(*s, 300'000, nullptr));
  ASSERT_TRUE(down) << down.error().text;
  s->close();
  EXPECT_TRUE(eventually([&] { return answerer_.totals.totalFrames == 2; }));
  EXPECT_EQ(answerer_.totals.totalBytes, 1'048'576u + 300'000u);
}

TEST_F(MeasureHandlersTest, TimedTestsAndBothProbeVersionsAnswer) {
  auto t = open(kSpeedTestTimed);
  ASSERT_TRUE(t);
  auto m = net_.run(speedwire::Upload(*t, 100ms, nullptr));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_GT(m->bytes, 0u);
  t->close();

  for (auto [proto, v2] : {std::pair{kDataProtocolV1, false}, std::pair{kDataProtocolV2, true}}) {
    auto p = open(proto);
    ASSERT_TRUE(p);
    std::vector<std::uint8_t> payload(16384, 1);
    auto r = net_.run(speedwire::runProbeFrame(*p, payload, v2));
    ASSERT_TRUE(r) << proto << ": " << r.error().text;
    // A 16,384-byte payload brings 8,192 bytes back under 1.1.0 and nothing under 1.0.0.
    EXPECT_EQ(r->down, v2 ? 8192u : 0u);
    p->close();
  }
  EXPECT_GT(answerer_.totals.totalBytes, 16384u * 2);
}

TEST_F(MeasureHandlersTest, APeerRunsOneSpeedTestAtATime) {
  auto first = open(kSpeedTestSized);  // sends no header yet: its test is still running
  ASSERT_TRUE(first);
  const std::string me = dialer_->id().toBase58();
  // The dialer can have its stream before the listener has taken the slot. Without this wait the
  // second stream could win the slot and the refusal below would not happen.
  ASSERT_TRUE(eventually([&] { return answerer_.speedTests.busy(me); }));
  // Refused: either the stream is reset while it opens or the test gets no agreement.
  libp2p::NewStreamOptions so;
  so.deadline = libp2p::Clock::now() + 10s;
  auto second = net_.run(dialer_->newStream(listener_->id(), {std::string(kSpeedTestTimed)}, so));
  if (second) {
    EXPECT_FALSE(net_.run(speedwire::Upload(**second, 50ms, nullptr)));
  }

  first->close();
  // Being served again once the slot is free shows that the refusal came from the overlap and does
  // not stick to the peer.
  ASSERT_TRUE(eventually([&] { return !answerer_.speedTests.busy(me); }));
  auto third = open(kSpeedTestSized);
  ASSERT_TRUE(third);
  EXPECT_TRUE(net_.run(speedwire::runUpload(*third, 1000, nullptr)));
  third->close();
}

TEST_F(MeasureHandlersTest, ASilentSpeedTestStreamIsCutAfterTheFirstRequestWait) {
  // The handlers were registered in SetUp, so this takes effect only because they read the wait
  // later; with the default 30 s the 10 s poll below would run out.
  answerer_.firstRequestWait = 300ms;
  const std::string me = dialer_->id().toBase58();
  for (auto proto : {kSpeedTestSized, kSpeedTestTimed}) {
    auto s = open(proto);
    ASSERT_TRUE(s);
    ASSERT_TRUE(eventually([&] { return answerer_.speedTests.busy(me); })) << proto;
    // Nothing is sent: the listener gives the slot back and the stream ends.
    EXPECT_TRUE(zv::test::eventually([&] { return !answerer_.speedTests.busy(me); }, 10s)) << proto;
    std::array<std::uint8_t, 1> b{};
    auto got = net_.run(s->readSome(b));
    // A cut stream may show up as an error or as a read of zero bytes; both count as ended.
    EXPECT_TRUE(!got || *got == 0) << proto;
  }
}

TEST_F(MeasureHandlersTest, BackToBackTestsFromOnePeerAreBothServed) {
  for (int i = 0; i < 5; ++i) {
    auto sized = open(kSpeedTestSized);
    ASSERT_TRUE(sized);
    ASSERT_TRUE(net_.run(speedwire::runUpload(*sized, 10'000, nullptr)));
    sized->close();  // the listener may not have seen the end yet
    auto timed = open(kSpeedTestTimed);
    ASSERT_TRUE(timed);
    // Refusing this stream at once while the sized test still holds the peer's slot would fail
    // here. Five rounds give that race several chances to appear.
    auto m = net_.run(speedwire::Download(*timed, 20ms, nullptr));
    EXPECT_TRUE(m) << m.error().text;
    timed->close();
  }
}

TEST_F(MeasureHandlersTest, ANewProbeStreamFromThePeerReplacesTheOldOne) {
  std::vector<std::uint8_t> payload(1000, 1);
  auto oldStream = open(kDataProtocolV2);
  ASSERT_TRUE(oldStream);
  ASSERT_TRUE(net_.run(speedwire::runProbeFrame(*oldStream, payload, true)));
  auto newStream = open(kDataProtocolV2);
  ASSERT_TRUE(newStream);
  ASSERT_TRUE(net_.run(speedwire::runProbeFrame(*newStream, payload, true)));
  // The new stream has already carried a frame, so the listener has surely taken it and the old
  // one must be dead by now.
  EXPECT_FALSE(net_.run(speedwire::runProbeFrame(*oldStream, payload, true)));
  EXPECT_TRUE(net_.run(speedwire::runProbeFrame(*newStream, payload, true)));
  // The end of the old stream must not take the new stream's entry with it, hence one entry and
  // not zero or two.
  EXPECT_EQ(answerer_.probes.size(), 1u);
  newStream->close();
  EXPECT_TRUE(eventually([&] { return answerer_.probes.size() == 0; }));
}

}  // namespace
}  // namespace zv::measure
