/*
 * Checks the base32 and comparison helpers first, then the code formats built on them. Round trips
 * cover both payload layouts, and refusals are tested by taking a payload that decodes and
 * changing one thing in it. The same token and nonce serve throughout, so expected lengths and
 * keys can be worked out by hand.
 */
#include "client/access/invite_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/access/base32.h"
#include "client/access/text_util.h"

namespace zv::access {
namespace {

// Ten different bytes, so a nonce read from the wrong offset would not compare equal.
const InviteNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// The lower-case base32 of 20 bytes, as a generated circle token looks.
const std::string kCodeToken = "mfrggzdfmztwq2lknnwg23tpobyxe43u";

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The inputs run from 0 to 6 bytes and so cover each remainder of a 5-byte group. For "f", the
// bits 01100110 split into 01100 and 11000, which are 12 and 24, or "my".
TEST(Base32, MatchesTheStandardVectorsWithoutPadding) {
  struct Case {
    std::string_view plain, encoded;
  } cases[] = {{"", ""},
               {"f", "my"},
               {"fo", "mzxq"},
               {"foo", "mzxw6"},
               {"foob", "mzxw6yq"},
               {"fooba", "mzxw6ytb"},
               {"foobar", "mzxw6ytboi"}};
  for (auto& c : cases) {
    EXPECT_EQ(detail::base32Lower(bytesOf(c.plain)), c.encoded);
    auto back = detail::base32DecodeUpper(detail::toUpperAscii(c.encoded));
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, bytesOf(c.plain));
  }
  // In turn: 1, 3 and 6 characters, lengths that no whole number of bytes encodes to; a digit
  // outside the alphabet; padding; and lower case, which callers must raise first.
  for (std::string_view bad : {"M", "MZX", "MZXW6Y", "MZXW6YT1", "MZXW6===", "mzxw6"}) {
    EXPECT_FALSE(detail::base32DecodeUpper(bad)) << bad;
  }
}

// The pairs differ at the last byte, at the first, in length and in case, so neither an early nor
// a late difference may be missed.
TEST(CodeComparison, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {{"", "", true},          {"abcd", "abcd", true}, {"abcd", "abce", false},
               {"xbcd", "abcd", false}, {"abc", "abcd", false}, {"ABCD", "abcd", false}};
  for (auto& c : cases) EXPECT_EQ(detail::constantTimeEqual(c.a, c.b), c.equal) << c.a << c.b;
}

TEST(InviteCodes, GeneratedTokenTakesTheCompactLayout) {
  auto code = encodeInvite(kCodeToken, kNonce);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 54u);
  EXPECT_EQ(code->substr(0, 4), "qfi1");
  EXPECT_EQ(*code, detail::toLowerAscii(*code));

  // The compact layout stores the token's bytes, not its text, so the token's case leaves no trace
  // in the code.
  auto upperToken = encodeInvite(detail::toUpperAscii(kCodeToken), kNonce);
  ASSERT_TRUE(upperToken);
  EXPECT_EQ(*upperToken, *code);

  for (auto text : {*code, detail::toUpperAscii(*code), "  " + *code + "\n"}) {
    auto d = decodeInvite(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->circleToken, kCodeToken);
    EXPECT_EQ(d->nonce, kNonce);
  }
}

TEST(InviteCodes, OtherTokensTakeTheLongLayoutAndRoundTrip) {
  // Each token misses the compact layout in its own way: one character short, a character outside
  // base32, an embedded zero byte, the longest length one byte can hold, and no characters at all.
  for (std::string token :
       {kCodeToken.substr(1),  // 31 characters
        std::string("mfrggzdfmztwq2lknnwg23tpobyxe4!u"), std::string("circle-\0-token", 14),
        std::string(255, 'x'), std::string()}) {
    EXPECT_FALSE(compactCircleToken(token));
    auto code = encodeInvite(token, kNonce);
    ASSERT_TRUE(code) << token;
    auto d = decodeInvite(*code);
    ASSERT_TRUE(d) << *code;
    EXPECT_EQ(d->circleToken, token);
    EXPECT_EQ(d->nonce, kNonce);
  }
}

TEST(InviteCodes, EncodingRefusesBadInput) {
  // 256 is the first length refused; the test above shows that 255 still encodes.
  auto longToken = encodeInvite(std::string(256, 'x'), kNonce);
  ASSERT_FALSE(longToken);
  EXPECT_EQ(longToken.error().text, "circle token is 256 characters, too long to put in an invite");
  std::vector<std::uint8_t> shortNonce(9);
  auto badNonce = encodeInvite(kCodeToken, shortNonce);
  ASSERT_FALSE(badNonce);
  EXPECT_EQ(badNonce.error().text, "invite nonce is 9 bytes, want 10");
}

TEST(InviteCodes, DecodingRefusesMalformedPayloads) {
  auto code = [](std::vector<std::uint8_t> payload) {
    return "qfi1" + detail::base32Lower(payload);
  };
  std::vector<std::uint8_t> compact(31, 7);
  compact[0] = 1;
  // Shows the base payload decodes, so the refusals below come from the single change made to each
  // copy.
  ASSERT_TRUE(decodeInvite(code(compact)));
  std::vector<std::uint8_t> compact30(compact.begin(), compact.end() - 1);
  std::vector<std::uint8_t> compact32 = compact;
  compact32.push_back(0);
  // Layout 2, length 3, three token bytes and ten nonce bytes: 15 in all.
  std::vector<std::uint8_t> longPayload = {2, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(decodeInvite(code(longPayload)));
  std::vector<std::uint8_t> longBadLength = longPayload;
  // A length of 4 calls for 16 bytes, but the payload still has 15.
  longBadLength[1] = 4;
  std::vector<std::uint8_t> wrongLayout = compact;
  wrongLayout[0] = 3;

  // The last four are an empty payload, an app payload under the browser prefix, a stray character
  // after a good code, and a text shorter than the prefix.
  for (std::string text : {code(compact30), code(compact32), code(longBadLength), code(wrongLayout),
                           std::string("qfi1"), std::string("qfb1") + code(compact).substr(4),
                           code(compact) + "!", std::string("qf")}) {
    EXPECT_FALSE(decodeInvite(text)) << text;
  }
}

TEST(BrowserCodes, KeyIsReadInAnyCaseAndReturnedLower) {
  std::string key = nonceKey(kNonce);
  EXPECT_EQ(key.size(), 16u);
  for (auto text : {"qfb1" + key, "QFB1" + detail::toUpperAscii(key), " qfb1" + key + " "}) {
    auto got = decodeBrowserInvite(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, key);
  }
  // Nine bytes encode to 15 characters. The "aa" added to a full key below goes the other way and
  // makes the decoded bytes too many.
  InviteNonce nine{};
  std::string nineKey = detail::base32Lower(std::span(nine).first(9));
  for (std::string text :
       {"qfb1" + nineKey, "qfb1" + key + "aa", "qfi1" + key, std::string("qfb1")}) {
    EXPECT_FALSE(decodeBrowserInvite(text)) << text;
  }
}

TEST(PresentedCodes, AnInviteCodeIsPresentedByItsKeyAndAnythingElseAsItIs) {
  const std::string key = nonceKey(kNonce);
  EXPECT_EQ(presentedInviteKey(*encodeInvite(kCodeToken, kNonce)), key);
  EXPECT_EQ(presentedInviteKey("QFB1" + detail::toUpperAscii(key)), key);
  EXPECT_EQ(presentedInviteKey("123456"), "123456");
  // A bare key passes through unchanged, so applying the function to its own result does no harm.
  EXPECT_EQ(presentedInviteKey(key), key);
}

}  // namespace
}  // namespace zv::access
