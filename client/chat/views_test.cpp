#include "client/chat/views.h"

#include <gtest/gtest.h>

#include "core/json/gojson.h"

namespace zv::chat {
namespace {

using std::chrono::seconds;

const WallTime kNow = fromUnixSeconds(1'700'000'000);

MessageEntry line(std::string peer, std::string dir, std::string text, int ago, std::string id = "",
                  std::string via = "") {
  return MessageEntry{.when = kNow - seconds(ago),
                      .direction = std::move(dir),
                      .path = "peer",
                      .from = "",
                      .text = std::move(text),
                      .peer = std::move(peer),
                      .id = std::move(id),
                      .via = std::move(via)};
}

TEST(BuildZvConversation, ShowsEachOwnLinesDeliveryState) {
  Snapshot snap;
  snap.messages = {
      line("A", "me", "delivered", 100, "i1", "direct"),
      line("A", "me", "waiting", 100, "i2"),
      line("A", "me", "mailed", 100, "i3"),
      line("A", "me", "just sent", 59, "i4"),
      line("A", "me", "sent long ago", 60, "i5"),
      line("A", "peer", "theirs", 50, "i2"),
      line("A", "err", "refused", 40),
      line("B", "peer", "someone else", 10),
  };
  snap.messages[0].autoReply = true;
  snap.messages[5].from = "Ann";
  snap.messages[5].attach =
      std::make_shared<const Attachment>(Attachment{.name = "a.txt", .size = 5});
  snap.messages[5].note = std::make_shared<const ShareNote>(ShareNote{.open = false});
  const std::vector<Unsent> pending = {
      Unsent{.id = "i2", .peer = "A", .tries = 2, .lastErr = "no route"},
      Unsent{.id = "i3", .peer = "A", .tries = 1, .lastErr = "x", .mailed = true},
  };
  EXPECT_EQ(
      json::Marshal(buildZvConversation(snap, pending, "A", kNow)),
      R"({"peer":"A","messages":[)"
      R"({"when":1699999900,"dir":"me","from":"me","text":"delivered","via":"direct","auto":true},)"
      R"({"when":1699999900,"dir":"me","from":"me","text":"waiting","state":"waiting","tries":2,"why":"no route"},)"
      R"({"when":1699999900,"dir":"me","from":"me","text":"mailed","state":"mailed"},)"
      R"({"when":1699999941,"dir":"me","from":"me","text":"just sent","state":"sending"},)"
      R"({"when":1699999940,"dir":"me","from":"me","text":"sent long ago"},)"
      R"({"when":1699999950,"dir":"them","from":"Ann","text":"theirs","attach":{"name":"a.txt","path":"","size":5},"note":{"open":false}},)"
      R"({"when":1699999960,"dir":"them","from":"err","text":"refused"}]})");
  EXPECT_EQ(json::Marshal(buildZvConversation(snap, {}, "nobody", kNow)),
            R"({"peer":"nobody","messages":[]})");
}

TEST(ChatThreads, MergesConversationsAllowlistAndConnectionsNewestFirst) {
  const std::string longId = "12D3KooWAbcdefghijklmnopqrstuvwxyz0123456789";
  Snapshot snap;
  snap.messages = {line(longId, "peer", "1", 30), line(longId, "me", "2", 20),
                   line(longId, "peer", "3", 10), line("stranger", "peer", "x", 5),
                   line("", "err", "no peer", 1)};
  snap.messages[0].from = "old name";
  snap.messages[2].from = "new name";
  snap.messages[3].from = "Str";
  const std::vector<AllowedUser> users = {
      {.id = longId, .label = "Desk", .chat = {"until", 1'700'000'001}},
      {.id = "quiet", .label = "", .chat = {"ask", 0}},
      {.id = "stale", .label = "S", .chat = {"until", 1'700'000'000}},
  };
  const std::map<std::string, bool> connected = {{longId, true}, {"stranger", false}};
  EXPECT_EQ(
      json::Marshal(chatThreads(snap, users, connected, 1'700'000'000)),
      R"([{"user_id":"stranger","label":"Str","online":false,"last":1699999995,"count":1,"allowed":false},)"
      R"({"user_id":"…0123456789","label":"Desk","online":true,"last":1699999990,"count":3,"allowed":true},)"
      R"({"user_id":"quiet","label":"quiet","online":false,"count":0,"allowed":false},)"
      R"({"user_id":"stale","label":"S","online":false,"count":0,"allowed":false}])");
}

TEST(ChatThreadAnswer, GivesTheLast200LinesOfAKeyOrItsShortForm) {
  const std::string longId = "12D3KooWAbcdefghijklmnopqrstuvwxyz0123456789";
  Snapshot snap;
  snap.status = "sent";
  for (int i = 0; i < 250; ++i) snap.messages.push_back(line(longId, "peer", std::to_string(i), 0));
  snap.messages.push_back(line("", "err", "lost", 0));
  const auto all = chatThreadAnswer(snap, "…0123456789");
  ASSERT_EQ(all["messages"].size(), 200u);
  EXPECT_EQ(all["messages"][0]["text"], "50");
  EXPECT_EQ(all["status"], "sent");
  EXPECT_EQ(
      json::Marshal(chatThreadAnswer(snap, "")),
      R"({"messages":[{"when":1700000000,"from":"err","text":"lost","dir":"err"}],"status":"sent"})");
}

TEST(Answers, HaveTheShapesTheWebApplicationReads) {
  EXPECT_EQ(json::Marshal(chatSentAnswer("abc")), R"({"sent":true,"id":"abc"})");
  EXPECT_EQ(json::Marshal(chatSentAnswer()), R"({"sent":true})");
  EXPECT_EQ(json::Marshal(chatErrorAnswer("nothing to send")), R"({"error":"nothing to send"})");
  EXPECT_EQ(json::Marshal(peerReadAnswer("")), R"({"peer":"","unread":0})");
}

}  // namespace
}  // namespace zv::chat
