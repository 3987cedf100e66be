/*
 * Checks the version of the running test program and, through the internal functions, the order in
 * which stamp sources win.
 */
#include "core/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <regex>

namespace zv::buildinfo {
namespace {

using namespace std::chrono;

TEST(BuildInfo, VersionCarriesTheFourteenDigitStamp) {
  // No stamp at all would give v0.1.0 and fail here.
  EXPECT_TRUE(std::regex_match(Version(), std::regex(R"(v0\.1\.\d{14})"))) << Version();
  EXPECT_EQ(Version(), "v0.1." + BuildStamp());
}

TEST(BuildInfo, StampComesFromTheBuildThenTheExecutableThenNothing) {
  // Reads as 2025-09-14 15:28:10 UTC, a year before the link stamps below, so a result shows which
  // source was used.
  const system_clock::time_point mtime = system_clock::from_time_t(1'757'863'690);
  struct Case {
    std::string_view link;
    std::optional<system_clock::time_point> exe;
    std::string_view want;
  };
  const Case cases[] = {
      {"20260914152810", mtime, "v0.1.20260914152810"},
      {"  20260914152810\n", std::nullopt, "v0.1.20260914152810"},
      {"", mtime, "v0.1.20250914152810"},
      {"  ", mtime, "v0.1.20250914152810"},
      {"", std::nullopt, "v0.1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::versionFromStamp(internal::resolveStamp(c.link, c.exe)), c.want);
  }
}

}  // namespace
}  // namespace zv::buildinfo
