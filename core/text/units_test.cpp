#include "core/text/units.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zv::text {
namespace {

TEST(Rate, DashForNothingKibBelowOneMibAndTwoDecimalsAbove) {
  struct Case {
    double mib;
    const char* want;
  } cases[] = {
      {0, "-"},           {-3, "-"},          {NAN, "-"},
      {0.5, "512 KiB/s"}, {0.0001, "0 KiB/s"}, {0.9999, "1024 KiB/s"},
      {1, "1.00 MiB/s"},  {12.345, "12.35 MiB/s"}, {1500, "1500.00 MiB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rate(c.mib), c.want) << c.mib;
}

TEST(DataSize, PicksTheUnitByMagnitude) {
  struct Case {
    std::int64_t bytes;
    const char* want;
  } cases[] = {
      {-1, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {std::int64_t{3} << 30, "3.00 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataSize(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace zv::text
