/*
 * Pins the chat wire from both ends: the exact bytes written for a line, an ack and a denial, and
 * how the frame reader and decoder take input apart. The writing test compares whole strings, so
 * field order, escaping, omitted fields and the closing line feed all count. The reader tests feed
 * text byte by byte or in one piece, then check where the value ends or which error stops it.
 */
#include "client/chat/chat_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::chat {
namespace {

TEST(ChatWire, WritesTheThreeMessagesAsPeersExpectThem) {
  // The extra 700 ms give the search for a dot below something to catch.
  const WallTime t = fromUnixSeconds(1'700'000'000) + std::chrono::milliseconds(700);
  const std::string sentAt = chatSentAt(t);
  EXPECT_EQ(sentAt.find('.'), std::string::npos) << sentAt;  // whole seconds
  EXPECT_EQ(encodeChatMessage(chatLine("pc", "a<b", t, "ID")),
            R"({"type":"chat","from":"pc","text":"a\u003cb","sent_at":")" + sentAt +
                R"(","id":"ID"})"
                "\n");
  // An empty id is left out of the JSON, not written as an empty string.
  EXPECT_EQ(encodeChatMessage(chatLine("pc", "x", t, "")).find("\"id\""), std::string::npos);
  EXPECT_EQ(encodeChatMessage(chatAck("listener", t)),
            R"({"type":"ack","from":"listener","text":"ok","sent_at":")" + sentAt + "\"}\n");
  EXPECT_EQ(encodeChatMessage(chatDenied(kNoChatGrantText)),
            R"({"type":"denied","text":"that machine has not allowed you to send it messages"})"
            "\n");
  EXPECT_EQ(chatFromName(" \t"), "listener");
  EXPECT_EQ(chatFromName("desk"), "desk");
}

TEST(ChatWire, ReadsAttachmentsAndShareNotes) {
  auto m = decodeChatMessage(
      R"({"type":"chat","text":"","attach":{"name":"a.txt","path":"C:\\x","size":5,"dir":true},)"
      R"("share":{"open":true,"root":"/srv"},"id":"i"})");
  ASSERT_TRUE(m.ok()) << m.error().text;
  ASSERT_TRUE(m->attach && m->share);
  EXPECT_EQ(m->attach->path, "C:\\x");
  EXPECT_TRUE(m->attach->dir);
  EXPECT_EQ(m->share->root, "/srv");
  EXPECT_FALSE(decodeChatMessage(R"({"text":5})").ok());
}

TEST(ChatFrameReader, FindsTheValueInPiecesAndTakesNothingAfterIt) {
  // The brace and the escaped quote inside the text must not end the value, and the second object
  // must stay untouched.
  const std::string wire = "  {\"text\":\"a}\\\"{\",\"id\":\"x\"}\n{\"next\":1}";
  ChatFrameReader r;
  std::size_t used = 0;
  for (char c : wire) {
    auto n = r.feed(std::string_view(&c, 1));
    ASSERT_TRUE(n.ok());
    used += *n;
    if (r.complete()) break;
  }
  ASSERT_TRUE(r.complete());
  // The two leading blanks are counted, so the sum equals the index of the line feed.
  EXPECT_EQ(used, wire.find('\n'));
  auto m = r.message();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->text, "a}\"{");
  EXPECT_EQ(m->id, "x");
}

TEST(ChatFrameReader, RefusesWhatIsNotAnObjectOrGrowsPastTheLimit) {
  struct Case {
    std::string wire;
    Errc want;
  };
  // 9 opening characters, 53 x and 2 closing ones make 64, so one blank in front makes 65.
  const std::string full = "{\"text\":\"" + std::string(53, 'x') + "\"}";  // 64 bytes
  const Case cases[] = {
      {"[1]", Errc::kProtocol},
      {"\"text\"", Errc::kProtocol},
      {"{\"text\":\"" + std::string(60, 'x'), Errc::kTooLarge},
      {std::string(65, ' '), Errc::kTooLarge},  // blanks count too
      {" " + full, Errc::kTooLarge},
  };
  for (const auto& c : cases) {
    ChatFrameReader r(64);
    auto n = r.feed(c.wire);
    ASSERT_FALSE(n.ok()) << c.wire;
    EXPECT_EQ(n.error().kind, c.want) << c.wire;
  }
  ChatFrameReader exact(64);
  ASSERT_TRUE(exact.feed(full).ok());
  EXPECT_TRUE(exact.complete());
  ChatFrameReader big;
  auto n = big.feed("{\"text\":\"" + std::string(kMaxChatMessageBytes, 'x'));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text, "a chat message may not be larger than 1048576 bytes");
}

}  // namespace
}  // namespace zv::chat
