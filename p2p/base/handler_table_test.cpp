/*
 * Runs the handler table on loopback hosts and watches it from the dialer's side. The fixture
 * sends echo round trips through exempt, allowed and refused rows and records what the gate was
 * asked and told. A separate test keeps a stream open to check that it is listed, can be ended by
 * user and capability, and leaves the list afterwards.
 */
#include "p2p/base/handler_table.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>

#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"

namespace zv::p2p {
namespace {

using namespace std::chrono_literals;
namespace test = libp2p::test;

// An echo host whose table has one exempt row and two capability rows; the gate lets "chat"
// through and refuses "files".
class HandlerTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.add({"/t/exempt/1", {}, test::echo});
    table_.add({{"/t/chat/1", {.capability = "chat"}, test::echo},
                {"/t/files/1", {.capability = "files"}, test::echo}});
    StreamGate gate;
    gate.allowed = [this](const libp2p::PeerId& peer, std::string_view cap) {
      asked_ = peer.toBase58();
      return cap == "chat" ? std::make_pair(true, std::string())
                           : std::make_pair(false, std::string("switched off"));
    };
    // Joins protocol and reason into one string, so a single comparison checks both.
    gate.refused = [this](const libp2p::PeerId&, std::string_view proto, std::string_view why) {
      std::lock_guard lock(mu_);
      refused_.push_back(std::string(proto) + ": " + std::string(why));
    };
    listener_ = net_.listening();
    table_.install(*listener_, gate);
    dialer_ = net_.make();
    ASSERT_TRUE(net_.connect(dialer_, listener_));
  }
  // Gives "ok" only when the echo worked; the tests treat any other text as a failure.
  std::string roundTrip(const std::string& proto) {
    return net_.run(
        test::echoOutcome(dialer_, listener_->id(), test::pattern(1000, 1), {.protocol = proto}));
  }

  test::LoopbackHosts net_;
  HandlerTable table_;
  libp2p::HostPtr listener_, dialer_;
  std::string asked_;
  std::mutex mu_;
  std::vector<std::string> refused_;  // guarded by mu_
};

TEST_F(HandlerTableTest, ExemptRowsRunForAnyPeerAndCapabilityRowsOnlyPastTheGate) {
  EXPECT_EQ(table_.rows().size(), 3u);
  std::vector<std::string> ours;
  for (const auto& p : listener_->protocols()) {
    // The host may answer protocols of its own, so only this table's ids are kept.
    if (p.rfind("/t/", 0) == 0) ours.push_back(p);
  }
  // The expected order is alphabetical, not the order in which the rows were added.
  EXPECT_EQ(ours, (std::vector<std::string>{"/t/chat/1", "/t/exempt/1", "/t/files/1"}));
  EXPECT_EQ(roundTrip("/t/exempt/1"), "ok");
  EXPECT_EQ(roundTrip("/t/chat/1"), "ok");
  // The exempt round trip never asks the gate, so this id was recorded by the chat stream.
  EXPECT_EQ(asked_, dialer_->id().toBase58());
  EXPECT_NE(roundTrip("/t/files/1"), "ok");
  std::lock_guard lock(mu_);
  // Exactly one entry: neither the exempt nor the allowed stream may be reported as refused.
  EXPECT_EQ(refused_, (std::vector<std::string>{"/t/files/1: switched off"}));
}

// A stream that holds on (its handler reads until the dialer ends it) is listed while it runs,
// and taking its capability away from its user resets it at once.
TEST(LiveStreams, AStreamOfACapabilityTakenAwayIsEndedAtOnce) {
  test::LoopbackHosts net;
  HandlerTable table;
  table.add({"/t/hold/1", {.capability = "files"}, [](libp2p::StreamPtr s) -> libp2p::Task<void> {
               std::array<std::uint8_t, 64> buf{};
               while (true) {
                 auto n = co_await s->readSome(buf);
                 // Leaves on an error, such as a reset, as well as on the end of the stream;
                 // either way the handler finishes and its entry is removed.
                 if (!n || *n == 0) break;
               }
               s->close();
             }});
  StreamGate gate;
  gate.allowed = [](const libp2p::PeerId&, std::string_view) {
    return std::make_pair(true, std::string());
  };
  gate.who = [](const libp2p::PeerId&) { return std::string("user-1"); };
  // install() copies the gate, but the copies share this one list, so the test sees what the
  // handlers add.
  gate.live = std::make_shared<LiveStreams>();
  auto listener = net.listening();
  table.install(*listener, gate);
  auto dialer = net.make();
  ASSERT_TRUE(net.connect(dialer, listener));

  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine frame and stay valid across each co_await.
  auto opened = net.run(
      [](libp2p::HostPtr d, libp2p::PeerId to) -> libp2p::Task<zv::Result<libp2p::StreamPtr>> {
        std::vector<std::string> protos{"/t/hold/1"};
        auto s = co_await d->newStream(to, std::move(protos), {});
        if (!s) co_return std::move(s).error();
        libp2p::StreamPtr stream = *s;
        const libp2p::BytesView hi = libp2p::asBytes("hi");
        // The handler reads these two bytes, goes round its loop and then waits in the next read,
        // which keeps the stream running.
        auto w = co_await stream->write(hi);
        if (!w) co_return std::move(w).error();
        co_return stream;
      }(dialer, listener->id()));
  ASSERT_TRUE(opened) << opened.error().text;
  // Listing happens on the listener's side, so it may lag behind the dialer's finished write.
  ASSERT_TRUE(zv::test::eventually([&] { return gate.live->count() == 1; }));
  // The near misses come first, one wrong in the user and one in the capability, since the
  // matching call ends the stream. Had either of them reset it, the checks would show a non-zero
  // result.
  EXPECT_EQ(gate.live->end("user-2", "files"), 0u);
  EXPECT_EQ(gate.live->end("user-1", "chat"), 0u);
  EXPECT_EQ(gate.live->end("user-1", "files"), 1u);
  auto read = net.run([](libp2p::StreamPtr s) -> libp2p::Task<zv::Result<std::size_t>> {
    std::array<std::uint8_t, 8> buf{};
    co_return co_await s->readSome(buf);
  }(*opened));
  // The handler never writes, so data here would be wrong; an error and a plain end of stream are
  // both accepted.
  EXPECT_FALSE(read && *read > 0);
  // end() leaves the entry in place. The count drops only after the reset wakes the handler's read
  // and the handler returns, hence the wait.
  EXPECT_TRUE(zv::test::eventually([&] { return gate.live->count() == 0; }));
  net.close();
}

}  // namespace
}  // namespace zv::p2p
