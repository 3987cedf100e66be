/*
 * Exercises the scanner as a reader of a byte stream would: values cut into pieces, left
 * unfinished, opened wrongly, too long, or followed by more bytes. The checks look at the state,
 * the count of bytes used and the text kept, since a caller needs the count to find where the next
 * value starts. Each scanner serves one value, so a fresh one is made per case.
 */
#include "core/json/value_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::json {
namespace {

using State = ValueScanner::State;

// Feeds `wire` in pieces of `step` bytes until the scanner stops; gives the bytes used in all.
ValueScanner::Step feedInPieces(ValueScanner& sc, std::string_view wire, std::size_t step) {
  std::size_t used = 0;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    // Stepping by the full piece is right because kMore means that the whole piece was used; any
    // other state returns at once.
    auto s = sc.feed(wire.substr(at, step));
    used += s.used;
    if (s.state != State::kMore) return {used, s.state};
  }
  return {used, State::kMore};
}

TEST(ValueScanner, EndsAtTheSameByteWhateverThePieceSize) {
  struct Case {
    std::string_view value;  // what follows it on the wire is "\n{}"
    std::string_view blanks;
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"a":"} ] { ["})", " \t\r\n"},
      {R"({"q":"\"}","b":"\\"})", ""},  // an escaped quote, then an escaped backslash
      {R"({"n":{"m":[1,[2,{}]]},"s":"\u007d"})", "\n"},
      {R"([{"a":1},"]"])", ""},
  };
  for (const auto& c : cases) {
    const std::string wire = std::string(c.blanks) + std::string(c.value) + "\n{}";
    // One-byte pieces put a cut at every position, including between a backslash and the byte it
    // escapes; wire.size() gives the value whole.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, wire.size()}) {
      ValueScanner sc(1024, /*arrays=*/true);
      auto got = feedInPieces(sc, wire, step);
      EXPECT_EQ(got.state, State::kComplete) << c.value << " step " << step;
      EXPECT_EQ(got.used, c.blanks.size() + c.value.size()) << c.value << " step " << step;
      EXPECT_EQ(sc.value(), c.value) << "step " << step;
      EXPECT_TRUE(sc.complete());
    }
  }
}

TEST(ValueScanner, WaitsForMoreWhileAValueIsOpen) {
  // In the fourth input the brace sits inside a string, and in the last one the outer array is
  // still open at depth 1.
  for (std::string_view wire : {"", "   ", "{", R"({"a":"}")", R"([{"a":[]})"}) {
    ValueScanner sc(1024, /*arrays=*/true);
    auto got = sc.feed(wire);
    EXPECT_EQ(got.state, State::kMore) << wire;
    EXPECT_EQ(got.used, wire.size()) << wire;
    EXPECT_FALSE(sc.complete());
  }
}

TEST(ValueScanner, RefusesValuesThatDoNotOpenWithAnAcceptedBracket) {
  struct Case {
    std::string_view wire;
    bool arrays;
  };
  const Case cases[] = {
      {"\"str\"", true}, {"  1", true}, {"null", true}, {" [1]", false}, {"}", true}};
  for (const auto& c : cases) {
    ValueScanner sc(1024, c.arrays);
    EXPECT_EQ(sc.feed(c.wire).state, State::kBadStart) << c.wire;
    EXPECT_EQ(sc.feed("{}").state, State::kBadStart) << "a failed scanner stays failed";
    EXPECT_FALSE(sc.complete());
  }
}

TEST(ValueScanner, AcceptsAValueOfExactlyTheLimitAndNoMore) {
  // The value is 14 bytes long. The two leading blanks fed below do not count towards the limit.
  const std::string value = R"({"abcdefgh":1})";
  ValueScanner exact(value.size(), /*arrays=*/false);
  EXPECT_EQ(exact.feed("  " + value).state, State::kComplete);
  EXPECT_EQ(exact.value(), value);

  ValueScanner under(value.size() - 1, /*arrays=*/false);
  auto got = under.feed(value);
  EXPECT_EQ(got.state, State::kTooLarge);
  // Thirteen bytes were kept; the fourteenth was refused before being added.
  EXPECT_EQ(under.value().size(), value.size() - 1);
}

TEST(ValueScanner, TakesNothingAfterTheValueEnds) {
  ValueScanner sc(1024, /*arrays=*/false);
  // The third byte opens another value and is left for the caller.
  EXPECT_EQ(sc.feed("{}{").used, 2u);
  auto again = sc.feed("{\"next\":1}");
  EXPECT_EQ(again.state, State::kComplete);
  EXPECT_EQ(again.used, 0u);
  EXPECT_EQ(sc.value(), "{}");
}

}  // namespace
}  // namespace zv::json
