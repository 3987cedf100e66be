/*
 * Follows a password from clear text to a stored record and back. NewSecret makes the record, the
 * JSON helpers write and read it, and Verify must accept the right password and refuse near misses
 * and damaged records. The last test covers the rules on a password's form, in CheckPassword and
 * in NewSecret itself.
 */
#include "client/admin/secret.h"

#include <gtest/gtest.h>

#include "core/json/record.h"

namespace zv::admin {
namespace {

TEST(Secret, ARecordVerifiesItsPasswordOnly) {
  auto rec = NewSecret("correct horse", fromUnixSeconds(1'800'000'000));
  ASSERT_TRUE(rec) << rec.error().text;
  EXPECT_EQ(rec->Algo, "argon2id");
  // In unpadded base64, 16 bytes take 22 characters and 32 bytes take 43.
  EXPECT_EQ(rec->Salt.size(), 22u);
  EXPECT_EQ(rec->Hash.size(), 43u);
  EXPECT_EQ(rec->Set, 1'800'000'000);
  EXPECT_EQ(rec->Time, 1u);
  EXPECT_EQ(rec->Memory, 65536u);
  EXPECT_EQ(rec->Threads, 4u);
  EXPECT_TRUE(rec->Verify("correct horse"));
  for (std::string_view wrong : {"", "correct hors", "correct horse ", "CORRECT HORSE"}) {
    EXPECT_FALSE(rec->Verify(wrong)) << wrong;
  }
  // A second record of the same password has its own salt.
  auto again = NewSecret("correct horse", fromUnixSeconds(1'800'000'000));
  ASSERT_TRUE(again);
  EXPECT_NE(again->Salt, rec->Salt);
  EXPECT_NE(again->Hash, rec->Hash);
}

TEST(Secret, StoredRecordsReadBackAndZeroParametersTakeTheDefaults) {
  auto rec = NewSecret("correct horse", fromUnixSeconds(1));
  ASSERT_TRUE(rec);
  const std::string text = json::Marshal(toJson(*rec));
  EXPECT_TRUE(text.starts_with(R"({"algo":"argon2id","salt":")")) << text;
  EXPECT_NE(text.find(R"("set":1,"t":1,"m":65536,"p":4})"), std::string::npos) << text;
  Secret back;
  ASSERT_TRUE(json::unmarshal(text, back));
  EXPECT_TRUE(back.Verify("correct horse"));

  // The hash depends on all three parameters, so this passes only if zeros are read as the 1,
  // 65536 and 4 the record was made with.
  back.Time = back.Memory = back.Threads = 0;
  EXPECT_TRUE(back.Verify("correct horse"));

  struct Case {
    std::string_view what;
    void (*spoil)(Secret&);
  };
  // The "other hash" case keeps the length and swaps one letter for another, so the comparison
  // itself has to fail. 1u << 30 is 16384 times the default memory.
  const Case spoiled[] = {
      {"other algo", [](Secret& s) { s.Algo = "bcrypt"; }},
      {"bad salt", [](Secret& s) { s.Salt = "!!"; }},
      {"empty hash", [](Secret& s) { s.Hash = ""; }},
      {"other hash", [](Secret& s) { s.Hash[0] = s.Hash[0] == 'A' ? 'B' : 'A'; }},
      {"too much memory", [](Secret& s) { s.Memory = 1u << 30; }},
  };
  for (const auto& c : spoiled) {
    Secret s = *rec;
    c.spoil(s);
    EXPECT_FALSE(s.Verify("correct horse")) << c.what;
  }
}

TEST(Secret, PasswordsAreCheckedBeforeTheyAreStored) {
  struct Case {
    std::string_view password;
    std::string_view error;
  };
  // The second password is five accented letters but ten bytes in UTF-8, so the length must be
  // counted in characters. Six is the shortest accepted, and a line end counts as a space.
  const Case cases[] = {
      {"abcde", "the management password is 5 characters; use at least 6"},
      {"\u00e9\u00e8\u00ea\u00eb\u00e0", "the management password is 5 characters; use at least 6"},
      {" abcdef", "the password starts or ends with a space, which is almost always a paste "
                  "accident"},
      {"abcdef\n", "the password starts or ends with a space, which is almost always a paste "
                   "accident"},
      {"abcdef", ""},
  };
  for (const auto& c : cases) {
    auto st = CheckPassword(c.password);
    EXPECT_EQ(st ? "" : st.error().text, c.error) << c.password;
  }
  EXPECT_FALSE(NewSecret("abc", WallTime{}));
}

}  // namespace
}  // namespace zv::admin
