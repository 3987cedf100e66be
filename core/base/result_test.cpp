/*
 * Checks that a value or an error passes through layers intact, with context added in front and
 * the kind kept.
 */
#include "core/base/result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zv {
namespace {

Result<int> half(int v) {
  if (v % 2) return makeError(Errc::kInvalid, "odd number");
  return v / 2;
}

Status chain(int v) {
  auto r = half(v);
  if (!r) return wrap(r.error(), "halve");
  return {};
}

TEST(Result, CarriesAValueOrAWrappedError) {
  auto r = half(8);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
  // half fails because 3 % 2 is 1, and chain adds its own context.
  auto s = chain(3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Errc::kInvalid);
  EXPECT_EQ(s.error().text, "halve: odd number");
  EXPECT_TRUE(chain(2));
}

TEST(Result, ErrnoTextsReadInLowerCaseAndKeepTheirKind) {
  auto e = errnoError(ENOENT, "open /x");
  // The library's text begins with a capital N, which errnoError lowers.
  EXPECT_EQ(e.text, "open /x: no such file or directory");
  EXPECT_EQ(e.kind, Errc::kNotFound);
}

}  // namespace
}  // namespace zv
