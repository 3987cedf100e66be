#include "core/text/pasted_code.h"

#include <gtest/gtest.h>

namespace zv::text {
namespace {

TEST(SanitizeCode, KeepsTheBareCodeOfAPaste) {
  struct Case {
    std::string_view pasted, want;
  };
  const Case cases[] = {
      {"Invite Code: k7fq2", "k7fq2"},         // labels match without regard to case
      {"房间码：abc123", "abc123"},            // Chinese label, full-width colon
      {"邀请码: abc123", "abc123"},            // Chinese label, ASCII colon
      {"PAIRING CODE：xyz", "xyz"},            // a longer label before its shorter form
      {"room: 'abc123';", "abc123"},           // quotes and punctuation trimmed
      {"abc123 please use this", "abc123"},    // cut at the first blank
      {"  abc123\u3000谢谢", "abc123"},        // cut at an ideographic space too
      {"\u00a0code:abc.\u2003", "abc"},        // Unicode blanks trimmed around the paste
      {"invite code : abc123", "invite"},      // a blank before the colon: no label
      {"invite-code:abc", "invite-code:abc"},  // no label, and the colon is kept
      {"Invite code:", ""},                    // only a label
      {"  \t ", ""},
      {"code:code:abc", "code:abc"},  // one label only
      {"\"'.,;abc;,.'\"", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCode(c.pasted), c.want) << c.pasted;
}

TEST(StripCodeLabel, LeavesTextWithoutALabelUnchanged) {
  EXPECT_EQ(stripCodeLabel("token：  q1 "), "q1");
  EXPECT_EQ(stripCodeLabel("tokens: q1"), "tokens: q1");
  EXPECT_EQ(stripCodeLabel("码"), "码");  // shorter than the label and its colon
}

TEST(NoteSanitized, LogsOnlyRealChangesAndNeverTheCode) {
  EXPECT_EQ(noteSanitized("invite", "k7fq2xyz", "k7fq2xyz"), std::nullopt);
  EXPECT_EQ(noteSanitized("invite", "  k7fq2xyz\n", "k7fq2xyz"), std::nullopt);

  auto line = noteSanitized("invite", "Invite code: k7fq2xyz", "k7fq2xyz");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[input] invite: using invite code …xyz from a pasted text of 21 characters");
  EXPECT_EQ(line->find("k7fq2"), std::string::npos);

  auto cn = noteSanitized("circle", "房间码：abcdef", "abcdef");
  ASSERT_TRUE(cn);
  EXPECT_EQ(*cn, "[input] circle: using circle code …def from a pasted text of 10 characters");
}

}  // namespace
}  // namespace zv::text
