/*
 * Checks quoting, durations and RFC 3339 times against literal expected texts, usually through a
 * table that one loop walks, printing the wanted text or the input on failure where the assertion
 * adds it. The time tests share at() to build their inputs from Unix seconds and nanoseconds.
 * Tests whose result depends on the local zone set TZ and call tzset() first, because the zone
 * belongs to the whole process and an earlier test may have changed it.
 */
#include "core/text/gofmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zv::text {
namespace {

using namespace std::chrono;

TEST(GoQuote, EscapesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The input that starts with \x00 needs its explicit length: a view built from the bare literal
  // would end at the first NUL and be empty. A hex escape also swallows any hex digits after it,
  // so a new case with a digit or a letter from a to f right behind one needs a split literal.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // an emoji is printable
      {"bad \xff byte", R"("bad \xff byte")"},
      {"cut \xe6\x97", R"("cut \xe6\x97")"},  // truncated sequence: each byte alone
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},    // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero-width space (format)
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.want;
}

TEST(GoDuration, FormatsLikeGo) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // INT64_MIN is here because its magnitude does not fit in a signed 64-bit count, so a plain
  // negation would overflow; its text ends in 808 where INT64_MAX ends in 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1'234'567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.in), c.want) << c.want;
}

// The sum is taken in nanoseconds and then cast to the clock's own tick, so the nine-digit cases
// need a system_clock that ticks in nanoseconds.
system_clock::time_point at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(RFC3339, FormatsUtcWithTrimmedFraction) {
  struct Case {
    system_clock::time_point in;
    std::string_view want;
  };
  // The last case lies half a second before the epoch (-1 s + 0.5 s): the fraction still counts
  // forward from 23:59:59, so the seconds must round down, not towards zero.
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1'757'863'690), "2025-09-14T15:28:10Z"},
      {at(1'757'863'690, 500'000'000), "2025-09-14T15:28:10.5Z"},
      {at(1'757'863'690, 123'456'789), "2025-09-14T15:28:10.123456789Z"},
      {at(1'757'863'690, 1'000), "2025-09-14T15:28:10.000001Z"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.in, true), c.want);
}

TEST(RFC3339, FormatsTheLocalOffset) {
  setenv("TZ", "UTC-05:30", 1);  // POSIX sign: five and a half hours east of UTC
  tzset();
  EXPECT_EQ(formatRFC3339(at(0, 250'000'000)), "1970-01-01T05:30:00.25+05:30");
  setenv("TZ", "UTC+03", 1);
  tzset();
  EXPECT_EQ(formatRFC3339(at(0)), "1969-12-31T21:00:00-03:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(formatRFC3339(at(0)), "1970-01-01T00:00:00Z");  // a zero offset is written as Z
}

TEST(RFC3339, ParsesWhatItFormats) {
  // A two-hour offset makes the local form differ from the UTC one, so the round trip also proves
  // that parsing takes the offset back out.
  setenv("TZ", "UTC-02", 1);
  tzset();
  // The third time is 1969-12-30T23:59:59.000000007Z, which covers a negative count together with
  // leading zeros in the fraction.
  for (const auto t : {at(0), at(1'757'863'690, 123'456'789), at(-86'401, 7)}) {
    for (bool utc : {true, false}) {
      auto back = parseRFC3339(formatRFC3339(t, utc));
      ASSERT_TRUE(back.ok()) << formatRFC3339(t, utc);
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(RFC3339, ParsesOffsetsAndRejectsMalformedTexts) {
  // An offset is subtracted to reach UTC: 17:28:10.5 at +02:00 and 10:28:10 at -05:00 both fall in
  // the second 15:28:10Z.
  auto p = parseRFC3339("2025-09-14T17:28:10.5+02:00");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, at(1'757'863'690, 500'000'000));
  p = parseRFC3339("2025-09-14T10:28:10-05:00");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, at(1'757'863'690));
  // Each text breaks one rule, such as a missing zone, month 13, hour 24, a point without digits
  // or an offset without its colon. 29 February fails for 2025 only because of the year, as the
  // leap year 2024 after the loop shows.
  for (std::string_view bad :
       {"", "2025-09-14", "2025-09-14T15:28:10", "2025-09-14 15:28:10Z", "2025-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z", "2025-09-14T24:00:00Z", "2025-09-14T15:28:10.Z",
        "2025-09-14T15:28:10+0200", "2025-09-14T15:28:10Zjunk", "2025-09-14T15:28:1xZ"}) {
    auto r = parseRFC3339(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, Errc::kInvalid);
  }
  EXPECT_TRUE(parseRFC3339("2024-02-29T00:00:00Z").ok());
}

}  // namespace
}  // namespace zv::text
