/*
 * Checks the room id against a digest computed separately, the shape of new tokens, the cut of the
 * display label and the JSON form of a joined circle. Tokens are random, so their test looks at
 * length, alphabet and repeats instead of fixed values.
 */
#include "core/room/room.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "core/json/gojson.h"

namespace zv::room {
namespace {

// SHA-256 hex through OpenSSL's one-shot interface, independent of the code under test.
std::string sha256Hex(std::string_view bytes) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two digits for each byte, so that a small one such as 0x0a keeps its leading zero.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

TEST(Room, IdIsTheDigestOfThePrefixAndTheTrimmedToken) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the full length; as a plain C string the literal would end
  // at its zero byte and lose the token.
  EXPECT_EQ(ID("abc"), sha256Hex("halvik-room\0abc"s));
  EXPECT_EQ(ID("  abc \t\n"), ID("abc"));
  EXPECT_EQ(ID("ABC"), sha256Hex("halvik-room\0ABC"s));  // case is kept
  EXPECT_EQ(ID(""), "");
  EXPECT_EQ(ID(" \t "), "");
  // A known answer computed elsewhere, so that a change of prefix or encoding cannot slip by.
  EXPECT_EQ(ID("abc"), "3060411b46fbd441ec9d944899030ef01ad023d5895065ab17b9dbebef69ad42");
}

TEST(Room, TokensAre32LowerCaseBase32Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = GenerateToken();
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->size(), 32u);
    for (char c : *t) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << *t;
    seen.insert(*t);
  }
  // With 160 random bits a repeat among 50 tokens is practically impossible, so one would point to
  // a broken source.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Room, ShortLabelShowsAtMostSixBytes) {
  struct Case {
    std::string_view in, want;
  };
  // Blanks are trimmed before the length is measured: " abcdef " is eight bytes but is shown
  // whole, while seven letters are cut to six.
  const Case cases[] = {{"", "(default / public)"},
                        {"   ", "(default / public)"},
                        {"abcdef", "abcdef"},
                        {" abcdef ", "abcdef"},
                        {"abc", "abc"},
                        {"abcdefg", "abcdef\u2026"},
                        {"mfrggzdfmztwq2lknnwg23tpobyxe43u", "mfrggz\u2026"}};
  for (const auto& c : cases) EXPECT_EQ(ShortLabel(c.in), c.want) << c.in;
}

TEST(Room, JoinedLeavesOutEmptyFields) {
  EXPECT_EQ(json::Marshal(toJson(Joined{"t", "", 0})), R"({"token":"t"})");
  EXPECT_EQ(json::Marshal(toJson(Joined{"t", "home", 5})), R"({"token":"t","name":"home","at":5})");
}

}  // namespace
}  // namespace zv::room
