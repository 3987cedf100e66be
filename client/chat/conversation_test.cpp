/*
 * Exercises the conversation model through its public calls, with a hand-moved clock so that
 * expected times are exact. The fixture holds one State of 100 lines, and its helpers file
 * received or own lines and read the texts back in order. Several tests concern placement: which
 * stamps are raised, how far back an insertion looks, what trimming drops. The others cover hook
 * calls, versions, status and lookup by id.
 */
#include "client/chat/conversation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::chat {
namespace {

using std::chrono::seconds;

class ConversationTest : public ::testing::Test {
 protected:
  WallTime at(int s) const { return start_ + seconds(s); }
  void receive(const std::string& peer, const std::string& text, WallTime when) {
    state_.ReceiveIncomingAt(
        IncomingLine{.peer = peer, .from = "them", .text = text, .status = "in", .when = when});
  }
  void own(const std::string& peer, const std::string& text) {
    state_.PushOwnWithID(peer, "peer", "me", text, "", nullptr);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // Naming a member of the returned Snapshot keeps the whole temporary alive for the loop.
    for (const auto& m : state_.Snapshot().messages) out.push_back(m.text);
    return out;
  }

  // Declaration order matters: clock_ starts from start_, and state_ keeps a reference to clock_.
  const WallTime start_ = fromUnixSeconds(1'700'000'000);
  ManualClock clock_{start_};
  State state_{clock_, 100};
};

TEST_F(ConversationTest, AReceivedLineWithASlightlyWrongClockIsNeverShownAboveTheScreen) {
  own("A", "mine");  // at start
  receive("A", "30 s early", at(-30));
  // B has no line yet, so nothing raises -20 and it goes ahead of both lines at 0.
  receive("B", "another peer's line keeps its time", at(-20));
  receive("A", "91 s early", at(-91));
  const auto snap = state_.Snapshot();
  ASSERT_EQ(texts(), (std::vector<std::string>{"91 s early", "another peer's line keeps its time",
                                               "mine", "30 s early"}));
  EXPECT_EQ(snap.messages[3].when, at(0));    // raised to the newest line of its conversation
  EXPECT_EQ(snap.messages[0].when, at(-91));  // too far off: its own time
  EXPECT_EQ(snap.status, "in");
}

TEST_F(ConversationTest, ALineFromTheFutureKeepsItsTimeAndLaterOwnLinesGoBeforeIt) {
  // 60 s ahead is inside the 90 s window, but A has no earlier line to compare with. The own line
  // is stamped 30 and skips that comparison, so it goes in front.
  receive("A", "future", at(60));
  clock_.advance(seconds(30));
  own("A", "typed meanwhile");
  EXPECT_EQ(texts(), (std::vector<std::string>{"typed meanwhile", "future"}));
}

TEST_F(ConversationTest, InsertionLooksBackFiftyLinesAndKeepsTheOrderOfEqualTimes) {
  for (int i = 0; i < 60; ++i) {
    state_.PushMessage(MessageEntry{.when = at(100 + i), .text = std::to_string(i)});
  }
  // With 60 lines the search stops at index 10, behind the lines stamped 100 to 109 although this
  // one says 0.
  state_.PushMessage(MessageEntry{.when = at(0), .text = "old"});
  state_.PushMessage(MessageEntry{.when = at(159), .text = "tie"});
  const auto t = texts();
  EXPECT_EQ(t[10], "old");  // just in front of the last 50, whatever came before them
  EXPECT_EQ(t[9], "9");
  EXPECT_EQ(t.back(), "tie");  // after the line of the same time
}

TEST_F(ConversationTest, KeepsOnlyTheNewestLinesWhenFilingAndWhenRestoring) {
  State small(clock_, 3);
  for (int i = 0; i < 4; ++i) {
    small.PushMessage(MessageEntry{.when = at(i), .text = std::to_string(i)});
  }
  auto snap = small.Snapshot();
  ASSERT_EQ(snap.messages.size(), 3u);
  EXPECT_EQ(snap.messages.front().text, "1");

  std::vector<MessageEntry> file;
  for (int i : {5, 1, 4, 4, 2})
    file.push_back(MessageEntry{.when = at(i), .text = std::to_string(i)});
  // Index 3 holds the second line stamped 4; its changed text shows whether sorting swapped the
  // pair.
  file[3].text = "4b";
  // Sorted, the times are 1, 2, 4, 4, 5, and the limit of 3 drops the first two.
  small.Restore(file);
  snap = small.Snapshot();
  std::vector<std::string> got;
  for (const auto& m : snap.messages) got.push_back(m.text);
  EXPECT_EQ(got, (std::vector<std::string>{"4", "4b", "5"}));  // sorted, equal times as given
}

TEST_F(ConversationTest, SetViaFiresTheHookOnceEvenForAnUnknownIdButNotForAnEmptyOne) {
  int fired = 0;
  state_.OnChange([&] { ++fired; });
  state_.PushOwnWithID("A", "peer", "me", "hi", "id1", nullptr);
  ASSERT_EQ(fired, 1);
  const auto before = state_.version();
  state_.SetVia("nobody", "direct");
  EXPECT_EQ(fired, 2);
  // The hook ran although no line changed, which a listener can tell from the unchanged version.
  EXPECT_EQ(state_.version(), before);
  state_.SetVia("", "direct");
  state_.SetVia("id1", "");
  EXPECT_EQ(fired, 2);
  state_.SetVia("id1", "relayed via eu-1");
  EXPECT_EQ(state_.Snapshot().messages[0].via, "relayed via eu-1");
  EXPECT_GT(state_.version(), before);
}

TEST_F(ConversationTest, AShareNoteKeepsItsOwnTimeAndLeavesTheStatusAlone) {
  own("A", "mine");
  state_.FinishSend("sent");
  // An ordinary received line at -30 would be raised to 0 and end up second; a note stays first.
  state_.ReceiveNoteAt("A", "them", std::make_shared<const ShareNote>(ShareNote{.open = true}),
                       "n1", "direct", at(-30));
  state_.ReceiveNoteAt("A", "them", nullptr, "n2", "direct", at(0));
  const auto snap = state_.Snapshot();
  ASSERT_EQ(snap.messages.size(), 2u);
  EXPECT_EQ(snap.messages[0].id, "n1");
  EXPECT_EQ(snap.status, "sent");
}

TEST_F(ConversationTest, ErrorLinesEndTheSendStateWithTheirText) {
  state_.PushSendErrorTo("A", "peer", "that machine refused the message");
  const auto snap = state_.Snapshot();
  ASSERT_EQ(snap.messages.size(), 1u);
  EXPECT_EQ(snap.messages[0].direction, "err");
  EXPECT_EQ(snap.messages[0].from, "error");
  EXPECT_EQ(snap.status, "that machine refused the message");
}

TEST_F(ConversationTest, HasReceivedLooksOnlyAtTheConversationsReceivedLines) {
  state_.ReceiveIncomingAt(IncomingLine{.peer = "A", .text = "x", .id = "L1"});
  state_.PushOwnWithID("A", "peer", "me", "y", "L2", nullptr);
  EXPECT_TRUE(state_.HasReceived("A", "L1"));
  EXPECT_FALSE(state_.HasReceived("B", "L1"));
  // L2 is on file for A, but as an own line, so its direction rules it out.
  EXPECT_FALSE(state_.HasReceived("A", "L2"));
  EXPECT_FALSE(state_.HasReceived("A", ""));
}

}  // namespace
}  // namespace zv::chat
