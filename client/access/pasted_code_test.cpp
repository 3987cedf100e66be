/*
 * Checks the clean-up on whole pasted strings, and the log line for when it appears and how little
 * of the code it shows.
 */
#include "client/access/pasted_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::access {
namespace {

// In "room: 'abc123';" the label goes first, no blank is left to cut at, and the quotes and
// semicolon fall last.
TEST(PastedCode, KeepsTheBareCode) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Invite Code: k7fq2", "k7fq2"},
      {"房间码：abc123", "abc123"},
      {"room: 'abc123';", "abc123"},
      {"abc123 please use this", "abc123"},
      {"invite code : abc123", "invite"},  // a blank before the colon is no label
      {"invite-code:abc", "invite-code:abc"},
      {"  room token:  ", ""},
      {"ROOM: abcd efgh", "abcd"},
      {"\u3000code:\u00A0xyz\u2003tail", "xyz"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCode(c.in), c.want) << c.in;
  EXPECT_EQ(stripCodeLabel("pairing code:x"), "x");
}

TEST(PastedCode, LogsOnlyARealCleanUpAndNeverTheCode) {
  std::vector<std::string> lines;
  const LogHook log = [&](std::string_view l) { lines.emplace_back(l); };
  noteSanitized("room code", "  abcdef  ", "abcdef", log);
  noteSanitized("room code", "abcdef", "abcdef", log);
  // Both calls so far changed nothing but blanks, so no line is due; the next one drops a label
  // and a word.
  EXPECT_TRUE(lines.empty());
  noteSanitized("room code", "room: abcdef thanks", "abcdef", log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[input] room code: using the code …def from the pasted text; the rest was left out");
}

}  // namespace
}  // namespace zv::access
