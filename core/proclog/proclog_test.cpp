/*
 * Follows a log message from the line handed to the output down to the stored tail: the time
 * header, which messages are stored and numbered, how a reader pages with Since, the byte limit of
 * Trunc and the escaping of Printable. The ProcLog tests share state of the process, namely the
 * output put in by SetOutput and the buffer behind Tail(), so the header without microseconds can
 * be seen only before the first SetOutput. The LogTail tests fill a Buf of their own and can
 * therefore count from 1.
 */
#include "core/proclog/proclog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "core/json/gojson.h"
#include "core/text/gofmt.h"

namespace zv::proclog {
namespace {

using namespace std::chrono;

// Runs first: before SetOutput the lines go to standard error with a header to the second.
TEST(ProcLog, BeforeSetUpLinesGoToStandardErrorWithoutMicroseconds) {
  ::testing::internal::CaptureStderr();
  Log("[test] early");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[test\] early\n)")))
      << err;
}

TEST(ProcLog, LinesCarryTheMicrosecondHeaderAndEnterTheTail) {
  std::vector<std::string> got;
  SetOutput({[&](std::string_view l) { got.emplace_back(l); }});
  // The tail belongs to the whole process and may already hold lines of an earlier test, so the
  // numbers below are checked relative to the newest one used so far.
  const auto before = Tail().Since(0, 0).next;
  Logf("[chat] session from {} over {} ({})", text::goQuote("peer\n1"), "relay", 3);
  Log("[dir] two lines\r\n");
  Log("   ");  // printed, not stored
  Log("[dir] after blank");
  ASSERT_EQ(got.size(), 4u);
  const std::regex header(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");
  for (const auto& l : got)
    EXPECT_TRUE(std::regex_search(l, header, std::regex_constants::match_continuous)) << l;
  // The header is 27 bytes: 10 for the date, a space, 15 for the time with its six decimals, and a
  // space. What follows it is the message as it was logged.
  EXPECT_EQ(got[0].substr(27), "[chat] session from \"peer\\n1\" over relay (3)\n");
  EXPECT_EQ(got[1].substr(27), "[dir] two lines\r\n");  // already ends in a line feed
  EXPECT_EQ(got[2].substr(27), "   \n");

  // Four lines were printed but three stored, so next moves by three.
  auto page = Tail().Since(before, 0);
  ASSERT_EQ(page.lines.size(), 3u);
  EXPECT_EQ(page.lines[1].text, "[dir] two lines");
  EXPECT_EQ(page.lines[2].text, "[dir] after blank");
  EXPECT_EQ(page.lines[2].seq, page.lines[1].seq + 1);  // the blank one used no number
  EXPECT_EQ(page.next, before + 3);
}

TEST(ProcLog, HeaderUsesLocalTime) {
  ::setenv("TZ", "UTC-01", 1);
  ::tzset();
  // The sign in a POSIX zone name is reversed: UTC-01 lies one hour east of UTC, so 0.123456 s
  // after the epoch reads 01:00:00.123456 and not 23:00 of the day before.
  const system_clock::time_point t{duration_cast<system_clock::duration>(microseconds(123456))};
  EXPECT_EQ(formatHeader(t, true), "1970/01/01 01:00:00.123456 ");
  EXPECT_EQ(formatHeader(t, false), "1970/01/01 01:00:00 ");
}

TEST(LogTail, StoresTrimmedMessagesWithRunningNumbers) {
  Buf buf;
  const auto t0 = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  buf.Add("");
  buf.Add(" \t ");
  buf.Add("\r\n");
  // Trimming takes the line ends off the back only. Leading blanks and a line feed in the middle
  // stay in the stored text, as the second message shows.
  buf.Add("[a] one\r\n\n");
  buf.Add("  [b] two\nlines");
  auto page = buf.Since(0, 0);
  ASSERT_EQ(page.lines.size(), 2u);
  EXPECT_EQ(page.next, 2u);
  EXPECT_EQ(page.lines[0].seq, 1u);
  EXPECT_EQ(page.lines[0].text, "[a] one");
  EXPECT_EQ(page.lines[1].text, "  [b] two\nlines");
  // The time is kept in whole seconds; the five seconds of slack allow for a slow run.
  EXPECT_GE(page.lines[0].at, t0);
  EXPECT_LE(page.lines[0].at, t0 + 5);
  EXPECT_EQ(json::Marshal(toJson(Line{7, 1700000000, "<x>"})),
            R"({"seq":7,"at":1700000000,"text":"\u003cx\u003e"})");
  // Nothing is newer than number 2, so the list is an empty array rather than null, and next stays
  // at 2 for the following call.
  EXPECT_EQ(json::Marshal(toJson(buf.Since(2, 300))), R"({"lines":[],"next":2})");
  EXPECT_EQ(json::Marshal(toJson(buf.Since(1, 300))),
            R"({"lines":[{"seq":2,"at":)" + std::to_string(page.lines[1].at) +
                R"(,"text":"  [b] two\nlines"}],"next":2})");
}

TEST(LogTail, KeepsTheNewest500AndPagesWithSince) {
  Buf buf;
  // The buffer holds 500 entries, so m1 to m100 have been pushed out and the oldest one left is
  // number 101.
  for (int i = 1; i <= 600; ++i) buf.Add("m" + std::to_string(i));
  struct Case {
    std::uint64_t after;
    int max;
    std::uint64_t first, last;  // 0, 0: no entries
  };
  // A positive max keeps the newest entries of those after the given number: 500 qualify after 0,
  // and a max of 300 leaves 301 to 600. A max of zero or less sets no limit. A number beyond the
  // newest gives an empty page.
  const Case cases[] = {
      {0, 300, 301, 600}, {0, 0, 101, 600}, {0, -1, 101, 600},   {550, 300, 551, 600},
      {599, 1, 600, 600}, {600, 300, 0, 0}, {10'000, 300, 0, 0}, {100, 0, 101, 600},
  };
  for (const auto& c : cases) {
    auto page = buf.Since(c.after, c.max);
    // next is the newest number even when the page is empty or cut short by max.
    EXPECT_EQ(page.next, 600u);
    if (c.first == 0) {
      EXPECT_TRUE(page.lines.empty()) << c.after;
      continue;
    }
    ASSERT_EQ(page.lines.size(), c.last - c.first + 1) << c.after << " " << c.max;
    EXPECT_EQ(page.lines.front().seq, c.first);
    EXPECT_EQ(page.lines.back().seq, c.last);
    EXPECT_EQ(page.lines.front().text, "m" + std::to_string(c.first));
  }
}

TEST(Trunc, CutsAt160BytesWithoutSplittingACharacter) {
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  struct Case {
    std::string in, want;
  };
  // The cut is made at 160 bytes and moves back to the start of a character it would split: 159
  // letters and a two-byte é make 161 bytes, so the whole é goes and 159 letters remain. Text of
  // exactly 160 bytes is left alone. A run of continuation bytes has no character start to go back
  // to and is cut at 160.
  const Case cases[] = {
      {"", ""},
      {std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), std::string(160, 'a') + "..."},
      {std::string(159, 'a') + e, std::string(159, 'a') + "..."},            // é would be split
      {std::string(158, 'a') + e + "z", std::string(158, 'a') + e + "..."},  // é fits
      {std::string(158, 'a') + euro, std::string(158, 'a') + "..."},
      {std::string(157, 'a') + smile + "z", std::string(157, 'a') + "..."},
      {std::string(156, 'a') + smile + "z", std::string(156, 'a') + smile + "..."},
      {std::string(170, '\x80'), std::string(160, '\x80') + "..."},  // not UTF-8: byte cut
  };
  for (const auto& c : cases) EXPECT_EQ(Trunc(c.in), c.want) << c.in.size();
  // The dots come on top of the limit, so a result can reach 163 bytes.
  EXPECT_EQ(Trunc(std::string(161, 'a')).size(), 163u);
}

TEST(ProcLog, BytesFromADamagedFileAreEscapedAndCannotForgeALine) {
  // Bytes that do not form valid UTF-8 are written out one by one as \xNN, and so are control
  // characters other than the tab. A line feed inside the text becomes a backslash and an n, while
  // line ends at the back are dropped. The last input gives its length because a plain literal
  // would end at its zero byte.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text, tab\there", "plain text, tab\there"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},  // valid UTF-8 stays
      {"bad \xff\xfe bytes", "bad \\xff\\xfe bytes"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"two\nlines\r\n", "two\\nlines"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.out) << c.in;

  std::vector<std::string> lines;
  SetOutput({[&](std::string_view l) { lines.emplace_back(l); }});
  Log("[auth] damaged: {\"a\":1}\n2026/01/01 00:00:00 [auth] forged line");
  // The message holds text shaped like a second entry. It must reach the output in one call, with
  // the closing line feed as the only real one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
  EXPECT_TRUE(lines[0].ends_with("\\n2026/01/01 00:00:00 [auth] forged line\n")) << lines[0];
}

}  // namespace
}  // namespace zv::proclog
