/*
 * Checks lower-casing across several scripts and case-blind comparison.
 */
#include "core/text/fold.h"

#include <gtest/gtest.h>

namespace zv::text {
namespace {

TEST(Fold, LowersEveryLetterTheTablesKnowAndKeepsBadBytes) {
  struct Case {
    std::string_view in, want;
  };
  // The literals are split after \xff because the following letter would otherwise be read as
  // another hexadecimal digit.
  const Case cases[] = {
      {"/Data/Photos", "/data/photos"},
      {"ÉTÉ Über", "été über"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"房间码", "房间码"},
      {"A\xff"
       "B",
       "a\xff"
       "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.in), c.want) << c.in;
  EXPECT_TRUE(equalFold("/srv/Été", "/SRV/été"));
  EXPECT_FALSE(equalFold("/srv/a", "/srv/b"));
}

}  // namespace
}  // namespace zv::text
