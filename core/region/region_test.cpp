/*
 * Pins how codes are sorted into scopes, how pairs are ranked and what the table holds, with input
 * in mixed case and with blanks around it.
 */
#include "core/region/region.h"

#include <gtest/gtest.h>

namespace zv::region {
namespace {

TEST(Region, ScopeOfKnownAndUnknownCodes) {
  struct Case {
    std::string_view code, want;
  };
  // cn-wuhan is not in the table and gets its scope from the prefix; cn-macau has the same prefix
  // but is an exception.
  const Case cases[] = {
      {"cn-beijing", "cn"},
      {"cn-zhangjiakou", "cn"},
      {"cn-hongkong", "intl"},
      {"cn-taipei", "intl"},
      {"us-east-1", "intl"},
      {"cn-wuhan", "cn"},
      {"  CN-Wuhan\t", "cn"},
      {"cn-macau", "intl"},
      {"CN-MACAU", "intl"},
      {"eu-north-9", "intl"},
      {"cn", "intl"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Scope(c.code), c.want) << c.code;
}

TEST(Region, RankPrefersTheSameRegionThenTheSameScope) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // cn-hongkong has the scope "intl", so it ranks 1 with ap-southeast-1 but 2 with cn-beijing. Two
  // empty codes rank 2 although they are equal.
  const Case cases[] = {
      {"us-east-1", "US-EAST-1", 0},
      {" us-east-1 ", "us-east-1", 0},
      {"cn-beijing", "cn-chengdu", 1},
      {"cn-beijing", "cn-wuhan", 1},
      {"us-east-1", "eu-west-1", 1},
      {"cn-hongkong", "ap-southeast-1", 1},
      {"cn-beijing", "cn-hongkong", 2},
      {"cn-beijing", "us-east-1", 2},
      {"", "us-east-1", 2},
      {"cn-beijing", "", 2},
      {"", "", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Rank(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Region, TheTableIsKnownInOrder) {
  ASSERT_EQ(Known().size(), 22u);
  EXPECT_EQ(Known().front().code, "cn-beijing");
  EXPECT_EQ(Known().back().code, "me-east-1");
  auto e = Lookup(" AP-Southeast-5 ");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->city, "Jakarta");
  // Lookup answers for table rows only, even where Scope has an answer by prefix.
  EXPECT_FALSE(Lookup("cn-wuhan").has_value());
}

}  // namespace
}  // namespace zv::region
