/*
 * Checks both kinds of trimming and the ASCII space test, with tables for the trims and a loop
 * over all byte values for the predicate. The failure messages put the input in quotes, so that
 * white space at its ends can be seen.
 */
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
  // The last case needs explicit lengths, since its NUL bytes would otherwise end the views early;
  // it shows that NUL is not trimmed.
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
  // Trimming stops at the first byte outside the set: \v is not in the first cut, so the tab
  // behind it survives. An empty cut removes nothing.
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
    // std::isspace takes the value as an int from 0 to 255, whereas char(b) is negative from 128
    // on where char is signed; both must still agree.
    EXPECT_EQ(isAsciiSpace(char(b)), std::isspace(b) != 0) << b;
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAndStopsAtAnythingElse) {
  struct Case {
    std::string_view in, want;
  };
  // The spaces here take one, two or three bytes, so a trim that worked on single bytes could cut
  // into a character. U+200B directly follows the range that ends at U+200A and must stay.
  const Case cases[] = {
      {"", ""},
      {" \t hello \r\n", "hello"},
      {"\xc2\xa0\xe3\x80\x80hi\xe2\x80\xa8\xc2\x85", "hi"},  // U+00A0, U+3000; U+2028, U+0085
      {"\xe2\x80\x80\xe2\x80\x8a", ""},                 // U+2000 and U+200A only
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no space
      {" \xff ", "\xff"},                                  // a stray byte is kept
      {" a b ", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace zv::text
