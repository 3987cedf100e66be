/*
 * Checks the text rules of the automatic reply with tables of inputs, and the relay lookup in a
 * chat address. No host or task runs here. The functions under test are called directly with
 * literal values.
 */
#include "client/chat/auto_reply.h"

#include <gtest/gtest.h>

#include "client/chat/route.h"

namespace zv::chat {
namespace {

TEST(AutoReplySwitch, OnlyTheFourOffWordsSwitchItOff) {
  struct Case {
    std::string_view setting;
    bool on;
  };
  // "offline" and "n o" stay on because only the ends are trimmed and the whole word must match.
  const Case cases[] = {{"", true},         {"1", true},   {"yes", true},    {"offline", true},
                        {"0", false},       {"no", false}, {" Off ", false}, {"FALSE", false},
                        {"\toff\n", false}, {"n o", true}};
  for (const auto& c : cases) EXPECT_EQ(botReplyEnabled(c.setting), c.on) << c.setting;
}

TEST(AutoReplyTrigger, IsTheWholeWordHelloInAnyCase) {
  struct Case {
    std::string_view text;
    bool match;
  };
  // The last row needs a trim that knows more than ASCII blanks.
  const Case cases[] = {{"hello", true},        {" HELLO ", true},
                        {"HeLLo\n", true},      {"hello!", false},
                        {"hello there", false}, {"", false},
                        {"hell", false},        {"\xc2\xa0hello\xe3\x80\x80", true}};
  for (const auto& c : cases) EXPECT_EQ(matchesBotTrigger(c.text), c.match) << c.text;
}

TEST(ChatRoute, FindsTheRelayOfACircuitAddress) {
  // The relay is the id just before the circuit part.
  EXPECT_EQ(relayOfAddr("/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWRelay/p2p-circuit"), "12D3KooWRelay");
  EXPECT_EQ(relayOfAddr("/ip4/1.2.3.4/tcp/4001/p2p-circuit"), "");
  EXPECT_EQ(relayOfAddr("/ip4/1.2.3.4/tcp/4001"), "");
}

}  // namespace
}  // namespace zv::chat
