#include "p2p/base/handler_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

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
    gate.refused = [this](const libp2p::PeerId&, std::string_view proto, std::string_view why) {
      std::lock_guard lock(mu_);
      refused_.push_back(std::string(proto) + ": " + std::string(why));
    };
    listener_ = net_.listening();
    table_.install(*listener_, gate);
    dialer_ = net_.make();
    ASSERT_TRUE(net_.connect(dialer_, listener_));
  }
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
    if (p.rfind("/t/", 0) == 0) ours.push_back(p);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"/t/chat/1", "/t/exempt/1", "/t/files/1"}));
  EXPECT_EQ(roundTrip("/t/exempt/1"), "ok");
  EXPECT_EQ(roundTrip("/t/chat/1"), "ok");
  EXPECT_EQ(asked_, dialer_->id().toBase58());
  EXPECT_NE(roundTrip("/t/files/1"), "ok");
  std::lock_guard lock(mu_);
  EXPECT_EQ(refused_, (std::vector<std::string>{"/t/files/1: switched off"}));
}

}  // namespace
}  // namespace zv::p2p
