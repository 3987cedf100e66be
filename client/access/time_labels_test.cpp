/*
 * Checks the zero convention in both directions and the shapes of the two texts.
 */
#include "client/access/time_labels.h"

#include <gtest/gtest.h>

#include <regex>

namespace zv::access {
namespace {

TEST(TimeLabels, ZeroMeansNoEndBothWays) {
  EXPECT_EQ(expiryLabel(0), "forever");
  EXPECT_EQ(timeToUnixAuth(WallTime{}), 0);
  EXPECT_EQ(unixToTimeAuth(0), WallTime{});
  EXPECT_EQ(timeToUnixAuth(unixToTimeAuth(1'800'000'000)), 1'800'000'000);
}

TEST(TimeLabels, ShapesOfTheStampAndTheExpiryLabel) {
  // Only the shape is matched, because the digits depend on the time zone of the machine running
  // the test.
  EXPECT_TRUE(
      std::regex_match(expiryLabel(1'800'000'000), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})")))
      << expiryLabel(1'800'000'000);
  // The extra 750 ms would show as a fraction if the stamp kept it.
  auto stamp = nowStampAuth(unixToTimeAuth(1'800'000'000) + std::chrono::milliseconds(750));
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))")))
      << stamp;  // whole seconds, with the zone
}

}  // namespace
}  // namespace zv::access
