#include "core/text/space.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace zv::text {
namespace {

TEST(TrimAsciiSpace, TrimsTheSixAsciiSpacesAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\v a b \f", "a b"},
      {"a\t\nb", "a\t\nb"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // U+00A0 is not ASCII space
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trimAsciiSpace(c.in), c.want) << '"' << c.in << '"';
}

TEST(TrimBytes, TrimsOnlyTheGivenBytes) {
  struct Case {
    std::string_view in, cut, want;
  };
  const Case cases[] = {
      {" \v\tx\f\r\n", " \t\r\n", "\v\tx\f"},
      {"--a-b--", "-", "a-b"},
      {"abc", "", "abc"},
      {"aaa", "a", ""},
      {"", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimBytes(c.in, c.cut), c.want) << '"' << c.in << '"';
}

TEST(IsAsciiSpace, AgreesWithIsspaceInTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(isAsciiSpace(char(b)), std::isspace(b) != 0) << b;
  }
}

TEST(TrimUnicodeSpace, TrimsGoWhiteSpaceButNotOtherCharacters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"\u3000\u00a0 a b\u2009\u0085", "a b"},
      {"\u200b x", "\u200b x"},  // a zero-width space is not white space
      {"x\xff ", "x\xff"},      // a stray byte ends the trimming
      {"\u2028\u2029\u202f\u205f\u1680", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace zv::text
