/*
 * Pins the log form of a code, including codes too short to show.
 */
#include "core/redact/redact.h"

#include <gtest/gtest.h>

namespace zv::redact {
namespace {

TEST(Code, ShowsOnlyTheKindAndTheLastThreeCharacters) {
  struct Case {
    std::string_view code, want;
  };
  // In the last case the tail €ab is five bytes but three characters, so the € stays whole.
  const Case cases[] = {
      {"secret-circle-token-f3a", "circle code …f3a"},
      {"abcd", "circle code …bcd"},
      {"abc", "circle code (3 characters)"},
      {"", "circle code (empty)"},
      {"xxxxé€ab", "circle code …€ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code("circle", c.code), c.want) << c.code;
}

}  // namespace
}  // namespace zv::redact
