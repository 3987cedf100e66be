// Two copies of the program, A and B, each with its own state folder, management address and
// listening port, registered with the test signal: a line typed on A reaches B, is filed
// once whatever restarts and kills happen on either side, waits while B is away, and is
// refused when B has not granted A chat; "hello" gets the automatic reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "core/http/http.h"
#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "tests/support/curl.h"
#include "tests/support/machine.h"
#include "tests/support/testnet.h"

namespace zv::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string escaped(std::string_view s) { return http::queryEscape(s); }

// A machine with the chat routes and files at hand.
class Machine : public test::Machine {
 public:
  using test::Machine::Machine;

  Json send(const Machine& to, std::string_view text) const {
    return get(api() + "/api/peers/chat/send?peer=" + to.id() + "&text=" + escaped(text));
  }
  Json lines(const Machine& with) const {
    return get(api() + "/api/peers/chat?peer=" + with.id()).value("messages", Json::array());
  }
  // The lines of the saved conversation with that text.
  int saved(std::string_view text) const {
    auto doc = json::Parse(slurp(state() / "chat-history.json"));
    int n = 0;
    if (!doc || !(*doc)["messages"].is_array()) return 0;
    for (const auto& m : (*doc)["messages"]) n += m.value("text", "") == text;
    return n;
  }
  Json outbox() const {
    auto doc = json::Parse(slurp(state() / "zarvane-chatout.json"));
    return doc ? (*doc)["unsent"] : Json();
  }
};

int countText(const Json& lines, std::string_view text) {
  int n = 0;
  for (const auto& l : lines) n += l.value("text", "") == text;
  return n;
}

const Json* lineWithText(const Json& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.value("text", "") == text) return &l;
  }
  return nullptr;
}

class ChatProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.start({"signal", "web"});
    ASSERT_TRUE(net_.up());
    a_ = std::make_unique<Machine>("A", net_);
    b_ = std::make_unique<Machine>("B", net_);
  }
  Testnet net_{"chat-net"};
  std::unique_ptr<Machine> a_, b_;
};

TEST_F(ChatProcessTest, ALineArrivesWithItsRouteAndIsMarkedReadAndListed) {
  b_->allow({a_.get()});
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_NO_FATAL_FAILURE(a_->start());

  const Json sent = a_->send(*b_, "hi");
  ASSERT_EQ(sent.value("sent", false), true) << sent.dump();
  EXPECT_EQ(sent.value("id", "").size(), 22u);
  Json theirs;
  ASSERT_TRUE(eventually(
      [&] {
        theirs = b_->lines(*a_);
        return !theirs.empty() && theirs.back().value("text", "") == "hi";
      },
      5s))
      << a_->log() << b_->log();
  EXPECT_FALSE(theirs.back().value("via", "").empty()) << theirs.dump();
  EXPECT_EQ(theirs.back()["dir"], "them");
  Json mine;
  ASSERT_TRUE(eventually([&] {
    mine = a_->lines(*b_);
    return mine.size() == 1 && mine[0].contains("via");
  })) << mine.dump();
  EXPECT_FALSE(mine[0].contains("state"));
  EXPECT_EQ(mine[0]["dir"], "me");
  EXPECT_EQ(b_->saved("hi"), 1);

  // The thread list of B names A; reading the conversation leaves a read mark for A.
  const Json threads = get(b_->api() + "/api/chat/threads");
  ASSERT_TRUE(threads.is_array()) << threads.dump();
  ASSERT_EQ(threads.size(), 1u) << threads.dump();
  EXPECT_EQ(threads[0]["count"], 1);
  EXPECT_EQ(threads[0]["label"], "A");
  EXPECT_EQ(threads[0]["allowed"], true);
  EXPECT_EQ(get(b_->api() + "/api/peers/read?peer=" + a_->id()),
            Json({{"peer", a_->id()}, {"unread", 0}}));
  ASSERT_TRUE(eventually([&] {
    auto doc = json::Parse(slurp(b_->state() / "chat-history.json"));
    return doc && (*doc).contains("reads") && (*doc)["reads"].contains(a_->id());
  }));

  // The chat routes sit behind the front door: a page of another site sends nothing.
  auto crossSite = curl({"-H", "Origin: http://evil.test", "-X", "POST",
                         a_->api() + "/api/peers/chat/send?peer=" + b_->id() + "&text=forged"});
  EXPECT_EQ(crossSite.status, 403) << crossSite.body;
  EXPECT_EQ(crossSite.header("X-Halvik-Reload"), "1");
  EXPECT_EQ(countText(a_->lines(*b_), "forged"), 0);

  // Blank text and a bad peer are refused before anything is filed.
  EXPECT_EQ(a_->send(*b_, "  ").value("error", ""), "nothing to send");
  EXPECT_EQ(get(a_->api() + "/api/peers/chat/send?peer=nobody&text=x").value("error", ""),
            "bad peer id");
}

TEST_F(ChatProcessTest, WithoutAChatGrantTheReasonShowsAndNothingWaits) {
  b_->allow({a_.get()}, "deny");
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_NO_FATAL_FAILURE(a_->start());
  ASSERT_EQ(a_->send(*b_, "may I").value("sent", false), true);
  Json mine;
  ASSERT_TRUE(eventually([&] {
    mine = a_->lines(*b_);
    return mine.size() == 2;
  })) << mine.dump()
      << a_->log();
  EXPECT_EQ(mine[1]["text"], "that machine has not allowed you to send it messages");
  EXPECT_EQ(mine[1]["from"], "error");
  EXPECT_EQ(mine[1]["dir"], "them");
  EXPECT_TRUE(a_->outbox().is_null()) << a_->outbox().dump();
  EXPECT_TRUE(b_->lines(*a_).empty());
}

TEST_F(ChatProcessTest, ALineWaitsForTheOtherMachineAndArrivesOnceAcrossRestarts) {
  b_->allow({a_.get()});
  ASSERT_NO_FATAL_FAILURE(b_->start());
  b_->stop();
  ASSERT_NO_FATAL_FAILURE(a_->start());

  const std::string id = a_->send(*b_, "are you there").value("id", "");
  ASSERT_EQ(id.size(), 22u);
  ASSERT_TRUE(eventually([&] {
    auto mine = a_->lines(*b_);
    return mine.size() == 1 && mine[0].value("state", "") == "waiting";
  })) << a_->lines(*b_).dump();
  EXPECT_GE(a_->lines(*b_)[0].value("tries", 0), 1);
  ASSERT_TRUE(a_->outbox().is_array());
  EXPECT_EQ(a_->outbox()[0]["id"], id);

  // The sender restarts while the line waits; the receiver comes back on another port.
  a_->stop();
  ASSERT_NO_FATAL_FAILURE(a_->start());
  EXPECT_EQ(a_->lines(*b_)[0].value("state", ""), "waiting");
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_TRUE(eventually([&] { return a_->outbox().is_null(); }, 20s))
      << a_->outbox().dump() << a_->log();
  EXPECT_EQ(countText(b_->lines(*a_), "are you there"), 1);
  EXPECT_EQ(b_->saved("are you there"), 1);
  Json mine = a_->lines(*b_);
  EXPECT_FALSE(mine[0].contains("state")) << mine.dump();
  EXPECT_TRUE(mine[0].contains("via")) << mine.dump();
}

TEST_F(ChatProcessTest, ALineFiledJustBeforeTheReceiverIsKilledIsKeptOnce) {
  b_->allow({a_.get()});
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_NO_FATAL_FAILURE(a_->start());
  ASSERT_EQ(a_->send(*b_, "before the crash").value("sent", false), true);
  // Killed as soon as it has filed the line: the acknowledgement may or may not have left.
  ASSERT_TRUE(
      eventually([&] { return b_->log().find("[chat] <- ") != std::string::npos; }, 10s, 1ms));
  b_->kill(SIGKILL);
  EXPECT_EQ(b_->saved("before the crash"), 1);

  ASSERT_NO_FATAL_FAILURE(b_->start());
  // Delivered or retried into the restarted machine, which files it no second time.
  ASSERT_TRUE(eventually(
      [&] {
        auto mine = a_->lines(*b_);
        return mine.size() == 1 && mine[0].contains("via") && a_->outbox().is_null();
      },
      20s))
      << a_->lines(*b_).dump() << a_->log();
  EXPECT_EQ(countText(b_->lines(*a_), "before the crash"), 1);
  EXPECT_EQ(b_->saved("before the crash"), 1);
}

TEST_F(ChatProcessTest, HelloGetsTheAutomaticReplyUnlessItIsSwitchedOff) {
  a_->allow({b_.get()});
  b_->allow({a_.get()});
  ASSERT_NO_FATAL_FAILURE(a_->start());
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_EQ(a_->send(*b_, " HELLO ").value("sent", false), true);
  const Json* reply = nullptr;
  Json mine;
  ASSERT_TRUE(eventually([&] {
    mine = a_->lines(*b_);
    reply = lineWithText(mine, "Hello World!");
    return reply != nullptr;
  })) << mine.dump()
      << b_->log();
  EXPECT_EQ((*reply)["dir"], "them");
  EXPECT_FALSE(reply->value("via", "").empty());
  const Json* bot = nullptr;
  Json theirs = b_->lines(*a_);
  bot = lineWithText(theirs, "Hello World!");
  ASSERT_NE(bot, nullptr) << theirs.dump();
  EXPECT_EQ((*bot)["from"], "bot");
  EXPECT_EQ((*bot)["auto"], true);

  b_->stop();
  ASSERT_NO_FATAL_FAILURE(b_->start({{"HALVIK_BOTREPLY", " Off "}}));
  ASSERT_EQ(a_->send(*b_, "hello").value("sent", false), true);
  ASSERT_EQ(a_->send(*b_, "bye").value("sent", false), true);
  // A reply to "hello" would have started before B acknowledged it, so it would show by the
  // time the next line is filed.
  ASSERT_TRUE(eventually([&] {
    theirs = b_->lines(*a_);
    return countText(theirs, "hello") == 1 && countText(theirs, "bye") == 1;
  })) << theirs.dump();
  EXPECT_EQ(countText(b_->lines(*a_), "Hello World!"), 1);
  EXPECT_EQ(b_->log().find("bot reply"), std::string::npos) << b_->log();
}

}  // namespace
}  // namespace zv::test
