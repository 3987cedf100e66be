/*
 * Checks the date functions and answerFile on fixed inputs, with no file or socket involved. Most
 * answers are covered by one table of requests against a 1000-byte file, where a single loop
 * compares status, byte window and headers for each row. The table's dates sit one second either
 * side of the file's time, so an error in a comparison or in dropping the fraction changes a
 * status. A separate test covers a file without a time and a file without bytes.
 */
#include "core/httpserve/file_answer.h"

#include <gtest/gtest.h>

namespace zv::httpserve {
namespace {

using namespace std::chrono_literals;

// 1994-11-06 08:49:37 UTC, with a fraction the answers must drop.
const WallTime kModified = std::chrono::system_clock::from_time_t(784111777) + 250ms;
// The file's own time as a client would send it back. It equals kModified only after the 250 ms
// are dropped.
constexpr std::string_view kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second before the file's time: If-Modified-Since then gives 200, and If-Unmodified-Since
// gives 412.
constexpr std::string_view kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
// One second after the file's time. Used where the date alone would give 304, to show that
// something else overrides it.
constexpr std::string_view kLater = "Sun, 06 Nov 1994 08:49:38 GMT";

// One instant is written in each layout, so all readers must agree on the same second. The asctime
// text has a blank-padded day, and the last text has outer blanks that must be trimmed.
TEST(HttpDate, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(formatHttpDate(kModified), kModifiedText);
  // Parsed dates have no fraction, so they are compared with the floored time and not with
  // kModified itself.
  const auto second = std::chrono::floor<std::chrono::seconds>(kModified);
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    auto t = parseHttpDate(text);
    // ASSERT and not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, second) << text;
  }
  // Each text breaks one thing. Day 32 and hour 25 fit the layout and fail only in the value
  // check, "Nox" fails the month lookup, and "GMTx" fails because text is left over after the
  // zone.
  for (std::string_view bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                               "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                               "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMTx"}) {
    EXPECT_FALSE(parseHttpDate(bad)) << bad;
  }
}

// One table row: a request and the answer expected for it. The string views point at literals or
// the constants above, so they outlive the table.
struct Case {
  const char* name;
  FileRequest req;
  int status;
  // The bytes to send, so length is 0 for HEAD even where contentLength is not.
  std::int64_t offset, length;
  std::string_view contentRange;   // "" when absent
  std::string_view contentLength;  // "" when absent
};

// Each row sets only the headers it is about; the others stay empty, which answerFile reads as
// absent.
TEST(AnswerFile, RangesConditionsAndHeadFollowTheStandard) {
  const FileFacts file{.size = 1000, .modified = kModified};
  // The range rows sit around the edges of 1000 bytes: 990- reaches the last byte, 999, while
  // 1000- starts just past it and gives 416. In "5000-6000, 3-4" the first range is dropped, which
  // leaves one and so a 206, whereas two ranges inside the file give 200.
  const Case cases[] = {
      {"plain get", {.method = "GET"}, 200, 0, 1000, "", "1000"},
      {"head has the length and no body", {.method = "HEAD"}, 200, 0, 0, "", "1000"},
      {"first ten bytes",
       {.method = "GET", .range = "bytes=0-9"},
       206,
       0,
       10,
       "bytes 0-9/1000",
       "10"},
      {"open end",
       {.method = "GET", .range = "bytes=990-"},
       206,
       990,
       10,
       "bytes 990-999/1000",
       "10"},
      {"suffix", {.method = "GET", .range = "bytes=-5"}, 206, 995, 5, "bytes 995-999/1000", "5"},
      {"suffix longer than the file",
       {.method = "GET", .range = "bytes=-5000"},
       206,
       0,
       1000,
       "bytes 0-999/1000",
       "1000"},
      {"end past the file is cut",
       {.method = "GET", .range = "bytes=500-99999"},
       206,
       500,
       500,
       "bytes 500-999/1000",
       "500"},
      {"unit and blanks are loose",
       {.method = "GET", .range = " Bytes = 1-2 "},
       206,
       1,
       2,
       "bytes 1-2/1000",
       "2"},
      {"huge numbers do not overflow",
       {.method = "GET", .range = "bytes=1-99999999999999999999999"},
       206,
       1,
       999,
       "bytes 1-999/1000",
       "999"},
      {"head of a range",
       {.method = "HEAD", .range = "bytes=0-9"},
       206,
       0,
       0,
       "bytes 0-9/1000",
       "10"},
      {"start past the end",
       {.method = "GET", .range = "bytes=1000-"},
       416,
       0,
       0,
       "bytes */1000",
       ""},
      {"zero suffix", {.method = "GET", .range = "bytes=-0"}, 416, 0, 0, "bytes */1000", ""},
      {"one of two satisfiable",
       {.method = "GET", .range = "bytes=5000-6000, 3-4"},
       206,
       3,
       2,
       "bytes 3-4/1000",
       "2"},
      {"two ranges give the whole file",
       {.method = "GET", .range = "bytes=0-1,5-6"},
       200,
       0,
       1000,
       "",
       "1000"},
      {"other unit ignored", {.method = "GET", .range = "items=0-1"}, 200, 0, 1000, "", "1000"},
      {"backwards range ignored",
       {.method = "GET", .range = "bytes=9-3"},
       200,
       0,
       1000,
       "",
       "1000"},
      {"garbage ignored", {.method = "GET", .range = "bytes=a-b"}, 200, 0, 1000, "", "1000"},
      {"empty list ignored", {.method = "GET", .range = "bytes=,"}, 200, 0, 1000, "", "1000"},
      {"not modified since",
       {.method = "GET", .ifModifiedSince = kModifiedText},
       304,
       0,
       0,
       "",
       ""},
      {"modified since", {.method = "GET", .ifModifiedSince = kEarlier}, 200, 0, 1000, "", "1000"},
      {"unreadable date ignored",
       {.method = "GET", .ifModifiedSince = "soon"},
       200,
       0,
       1000,
       "",
       "1000"},
      {"none-match star", {.method = "HEAD", .ifNoneMatch = "*"}, 304, 0, 0, "", ""},
      {"none-match tag wins over the date",
       {.method = "GET", .ifNoneMatch = "\"x\"", .ifModifiedSince = kLater},
       200,
       0,
       1000,
       "",
       "1000"},
      {"unmodified since earlier",
       {.method = "GET", .ifUnmodifiedSince = kEarlier},
       412,
       0,
       0,
       "",
       ""},
      {"unmodified since now",
       {.method = "GET", .ifUnmodifiedSince = kModifiedText},
       200,
       0,
       1000,
       "",
       "1000"},
      {"if-match tag", {.method = "GET", .ifMatch = "\"x\""}, 412, 0, 0, "", ""},
      {"if-match star", {.method = "GET", .ifMatch = "*"}, 200, 0, 1000, "", "1000"},
      {"if-range same date keeps the range",
       {.method = "GET", .range = "bytes=0-9", .ifRange = kModifiedText},
       206,
       0,
       10,
       "bytes 0-9/1000",
       "10"},
      {"if-range other date drops it",
       {.method = "GET", .range = "bytes=0-9", .ifRange = kEarlier},
       200,
       0,
       1000,
       "",
       "1000"},
      {"if-range tag drops it",
       {.method = "GET", .range = "bytes=0-9", .ifRange = "\"abc\""},
       200,
       0,
       1000,
       "",
       "1000"},
      {"post refused", {.method = "POST"}, 405, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, which would otherwise show only the shared line in
    // the loop.
    SCOPED_TRACE(c.name);
    const FileAnswer a = answerFile(c.req, file);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.offset, c.offset);
    EXPECT_EQ(a.length, c.length);
    // header() returns an empty view for a missing header, so "" in a row asserts that it is
    // absent.
    EXPECT_EQ(a.header("Content-Range"), c.contentRange);
    EXPECT_EQ(a.header("Content-Length"), c.contentLength);
    // The method is refused before the time is looked at, so 405 is the one status without
    // Last-Modified.
    EXPECT_EQ(a.header("Last-Modified"), c.status == 405 ? "" : kModifiedText);
    EXPECT_EQ(a.header("Allow"), c.status == 405 ? "GET, HEAD" : "");
    // Error answers carry a message; 304 has no body and must leave it empty.
    EXPECT_EQ(a.errorText.empty(), c.status < 400);
  }
}

TEST(AnswerFile, UnknownTimeAndEmptyFile) {
  // Without a modification time the date conditions do not apply and If-Range never holds.
  const FileFacts untimed{.size = 10};
  // With a known time before kLater this request would get 304; without one the date is ignored.
  auto a = answerFile({.method = "GET", .ifModifiedSince = kLater}, untimed);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Last-Modified"), "");
  // If-Range cannot be confirmed without a time, so the Range is dropped and the whole file is
  // sent.
  a = answerFile({.method = "GET", .range = "bytes=0-1", .ifRange = kLater}, untimed);
  EXPECT_EQ(a.status, 200);

  const FileFacts empty{.size = 0, .modified = kModified};
  // Even byte 0 lies outside an empty file, so an open range from the start cannot be satisfied.
  a = answerFile({.method = "GET", .range = "bytes=0-"}, empty);
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.header("Content-Range"), "bytes */0");
  // Without a Range the empty file is an ordinary 200, and its length of 0 is still announced.
  a = answerFile({.method = "GET"}, empty);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), "0");
}

}  // namespace
}  // namespace zv::httpserve
