/*
 * Checks the unit and the rounding on both sides of the thresholds.
 */
#include "core/text/data_size.h"

#include <gtest/gtest.h>

namespace zv::text {
namespace {

TEST(DataSize, PicksTheUnitAtEachPowerOf1024) {
  struct Case {
    std::int64_t in;
    const char* want;
  };
  // 1048575 stays in KiB although it rounds to 1024.0; 429496730 / 1048576 is just above 409.6.
  const Case cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {429496730, "409.6 MiB"},
      {1073741824, "1.00 GiB"},
      {5368709120, "5.00 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataSize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::text
