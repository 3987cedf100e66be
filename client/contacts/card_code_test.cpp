/*
 * Checks the clean-up of typed codes, the e-mail prefix and the making of new codes, with tables
 * of inputs and a random source whose bytes are known. The first table runs both clean-ups on each
 * input, which shows where they differ. One check draws from the secure source, so it can only
 * test length and alphabet.
 */
#include "client/contacts/card_code.h"

#include <gtest/gtest.h>

namespace zv::contacts {
namespace {

// Repeats the given bytes in a cycle to fill whatever length is asked for; the list must not be
// empty, as its size is the divisor.
RandomSource fixedBytes(std::vector<std::uint8_t> bytes) {
  return [bytes](std::span<std::uint8_t> out) -> Status {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
    return {};
  };
}

TEST(CardCode, TypedAndPastedCodesNameTheStoredCode) {
  struct Case {
    std::string_view typed, normalized, cleaned;
  };
  const Case cases[] = {
      {" ABC-DEF GHI ", "abcdefghi", "abcdefghi"},
      {"AB-cd ef_gh", "abcdefgh", "abcdefgh"},
      {"Code: ABCDEFGHI", "code:abcdefghi", "abcdefghi"},
      {"邀请码：abc-def-ghi.", "邀请码：abcdefghi.", "abcdefghi"},
      {"\"abcdefghi\",", "\"abcdefghi\",", "abcdefghi"},
      {"code : abc", "code:abc", "code:abc"},  // a blank before the colon: no label
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeCardCode(c.typed), c.normalized) << c.typed;
    EXPECT_EQ(cleanTypedCardCode(c.typed), c.cleaned) << c.typed;
  }
}

TEST(CardCode, ThePrefixTakesAlphabetCharactersBeforeTheAtSign) {
  struct Case {
    std::string_view email, prefix;
  };
  const Case cases[] = {
      {"x9-7k@example.com", "x7k"},
      {"  Ann.Lee@x.org", "ann"},
      {"0189@example.com", ""},
      {"ab@cdef.com", "ab"},
      {"", ""},
      {"@abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cardPrefix(c.email), c.prefix) << c.email;
}

TEST(CardCode, RandomCharactersUseTheLowFiveBitsOfEachByte) {
  // 0 gives "a", 31 gives "7", 58 keeps 26 and gives "2", 255 keeps 31 and gives "7".
  EXPECT_EQ(randomCardChars(4, fixedBytes({0, 31, 32 + 26, 0xff})).valueOr("?"), "a727");
  EXPECT_EQ(randomCardChars(0, fixedBytes({1})).valueOr("?"), "");
  auto failing = [](std::span<std::uint8_t>) -> Status { return makeError("no entropy"); };
  EXPECT_EQ(randomCardChars(3, failing).error().text, "no entropy");

  // "x7k" leaves six places, and byte 1 maps to "b".
  auto code = newCardCode("x9-7k@example.com", fixedBytes({1}));
  EXPECT_EQ(code.valueOr("?"), "x7kbbbbbb");
  auto plain = newCardCode("", secureRandom());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), kCardLength);
  EXPECT_EQ(plain->find_first_not_of(kCardAlphabet), std::string::npos);
}

}  // namespace
}  // namespace zv::contacts
