/*
 * Pins the exact texts and JSON of the host record, including how absent fields drop out.
 */
#include "core/hostinfo/hostinfo.h"

#include <gtest/gtest.h>

#include "core/json/gojson.h"
#include "core/json/record.h"

namespace zv::hostinfo {
namespace {

TEST(HostInfo, ShortDurationIsCompact) {
  struct Case {
    std::int64_t s;
    std::string_view want;
  };
  // The inputs sit on both sides of each unit change, such as 3599 and 3600 or 86399 and 86400; 59
  // shows that seconds are cut, not rounded up.
  const Case cases[] = {{0, "0m"},       {59, "0m"},       {60, "1m"},        {3599, "59m"},
                        {3600, "1h0m"},  {7500, "2h5m"},   {86399, "23h59m"}, {86400, "1d0h"},
                        {90061, "1d1h"}, {864000, "10d0h"}};
  for (const auto& c : cases) EXPECT_EQ(ShortDuration(c.s), c.want) << c.s;
}

TEST(HostInfo, SummaryJoinsThePartsPresent) {
  EXPECT_EQ(Summary(nullptr), "");
  Info empty;
  EXPECT_EQ(Summary(&empty), "");
  // Positional values follow the declaration order of Info, so reordering its fields changes what
  // this sets.
  Info full{"h", "Linux", "6.1.0", "amd64", 8, 16000, 9000, "0.10", 90061, "v0.1.0"};
  EXPECT_EQ(Summary(&full),
            "Linux (amd64) \u00b7 kernel 6.1.0 \u00b7 8 cpu \u00b7 16000MB (9000MB free) \u00b7 "
            "load 0.10 \u00b7 up 1d1h \u00b7 v0.1.0");
  Info some;
  some.arch = "arm64";  // an architecture without an os is not shown
  some.memAvailMb = 5;  // free memory without a total is not shown
  some.version = "v1";
  EXPECT_EQ(Summary(&some), "v1");
  some.memTotalMb = 100;
  some.memAvailMb = 0;
  EXPECT_EQ(Summary(&some), "100MB \u00b7 v1");
}

TEST(HostInfo, JsonLeavesOutEmptyFields) {
  Info i;
  i.os = "Linux";
  i.cpus = 4;
  // The exact string also fixes the key order, os before cpus.
  EXPECT_EQ(json::Marshal(toJson(i)), R"({"os":"Linux","cpus":4})");
  Info back;
  // The unknown key "x" must not fail the parse.
  ASSERT_TRUE(json::unmarshal(R"({"os":"Linux","cpus":4,"uptime_s":9,"x":1})", back).ok());
  EXPECT_EQ(back.os, "Linux");
  EXPECT_EQ(back.cpus, 4);
  EXPECT_EQ(back.uptimeS, 9);
}

}  // namespace
}  // namespace zv::hostinfo
