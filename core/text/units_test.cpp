/*
 * Checks the display texts at the points where the unit or the fall-back changes, with a table for
 * sizes and single assertions for the rest.
 */
#include "core/text/units.h"

#include <gtest/gtest.h>

namespace zv::text {
namespace {

TEST(Units, SizesAndRatesChangeUnitAtTheirBoundaries) {
  // 1023 and 1024 sit on either side of the first change of unit; 1048576 and 1073741824 are the
  // first values of the next two.
  const std::pair<std::int64_t, std::string_view> sizes[] = {
      {0, "0 B"},           {-5, "0 B"},           {1023, "1023 B"},
      {1024, "1.0 KiB"},    {1048576, "1.0 MiB"},  {1073741824, "1.00 GiB"},
      {1536, "1.5 KiB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(DataSize(n), want) << n;
  EXPECT_EQ(Rate(0.5), "512 KiB/s");
  EXPECT_EQ(Rate(1), "1.00 MiB/s");
  EXPECT_EQ(Rate(-1), "-");
  EXPECT_EQ(Rate(0), "-");
  EXPECT_EQ(MiBPerSecond(1 << 20, std::chrono::nanoseconds(0)), 0);
  // 3 MiB in 1.5 s is 2 MiB/s; the comparison allows for floating-point rounding.
  EXPECT_DOUBLE_EQ(MiBPerSecond(3 << 20, std::chrono::milliseconds(1500)), 2.0);
}

TEST(Units, FirstNonEmptyKeepsTheTextAsGiven) {
  EXPECT_EQ(FirstNonEmpty({" ", " x "}), " x ");
  EXPECT_EQ(FirstNonEmpty({"", "\t"}), "");
  EXPECT_EQ(FirstNonEmpty({}), "");
}

}  // namespace
}  // namespace zv::text
