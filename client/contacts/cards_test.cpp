/*
 * Runs the store against a real file in a scratch folder and compares its list, the file's text
 * and the collected log lines. The fixture's random source is a counter that fills each request
 * with a single byte value, so the codes can be foretold: "aaaaaaaaa" first, then a tail of "b",
 * and so on. Some tests build further stores on the same path to stand for a restart or to swap
 * the random source.
 */
#include "client/contacts/cards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/files.h"

namespace zv::contacts {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// The store is declared last because members are built in order and its constructor needs path,
// log and counting. Another store given counting draws from the same counter, since the lambda
// captures the fixture.
struct CardsTest : ::testing::Test {
  test::ScratchDir dir{"cards"};
  std::string path = (dir.path() / "zarvane-cards.json").string();
  std::vector<std::string> logs;
  LogHook log = [this](std::string_view l) { logs.emplace_back(l); };
  // Each call gives the next byte value, so consecutive codes differ.
  std::uint8_t next = 0;
  RandomSource counting = [this](std::span<std::uint8_t> out) -> Status {
    for (auto& b : out) b = next;
    ++next;
    return {};
  };
  CardStore store{path, log, counting};
};

TEST_F(CardsTest, AFreshMachineGetsOneCodeWithoutPrefixAndTheLogNeverShowsIt) {
  store.open(kNow);
  auto cards = store.list();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].code, "aaaaaaaaa");
  EXPECT_EQ(cards[0].made, kNow);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "[card] first run: made this machine's first code, contact code …aaa");
  EXPECT_EQ(test::slurp(path),
            "{\n  \"cards\": [\n    {\n      \"code\": \"aaaaaaaaa\",\n      \"made\": 1700000000\n"
            "    }\n  ]\n}");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start keeps the code.
  CardStore again(path, log, counting);
  // The code loaded from the file makes open() return before it mints.
  again.open(kNow + 5);
  EXPECT_EQ(again.codes(), std::vector<std::string>{"aaaaaaaaa"});
}

TEST_F(CardsTest, FiveCodesAtMostAndTypedCodesMatchTheirStoredForm) {
  store.open(kNow);
  // With the first code from open() this makes five, their tails running from "b" to "e".
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.mint("x9-7k@example.com", " desk ", kNow));
  EXPECT_EQ(store.list()[1].code, "x7kbbbbbb");
  EXPECT_EQ(store.list()[1].label, "desk");
  const std::string file = test::slurp(path);
  auto sixth = store.mint("", "", kNow);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().text, kTooManyCards);
  // The refusal comes before any save, so the file stays the same byte for byte.
  EXPECT_EQ(test::slurp(path), file);

  EXPECT_TRUE(store.has(" X7K-BBB_BBB "));
  EXPECT_FALSE(store.has(""));
  EXPECT_TRUE(store.relabel("X7KBBBBBB", ""));
  // An empty label leaves the key out of the file.
  EXPECT_NE(test::slurp(path).find("\"x7kbbbbbb\",\n      \"made\""), std::string::npos);
  EXPECT_EQ(store.list()[1].label, "");
  EXPECT_TRUE(store.revoke("x7k-bbb-bbb"));
  EXPECT_FALSE(store.revoke("x7kbbbbbb"));
  EXPECT_EQ(store.list().size(), 4u);
  EXPECT_EQ(store.list()[1].code, "x7kcccccc");  // the others keep their order
}

TEST_F(CardsTest, NineCollisionsSayThatNoFreeCodeWasFound) {
  // Zero bytes give "a" each time, so open() takes "aaaaaaaaa" and all nine later tries collide
  // with it.
  CardStore stuck(path, log, [](std::span<std::uint8_t> out) -> Status {
    std::fill(out.begin(), out.end(), 0);
    return {};
  });
  stuck.open(kNow);
  auto again = stuck.mint("", "", kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kNoFreeCard);
}

TEST_F(CardsTest, TakenCodesAreReplacedWithTheirLabels) {
  store.open(kNow);
  ASSERT_TRUE(store.mint("", "work", kNow));  // "bbbbbbbbb"
  logs.clear();
  // The counter stands at 2, so the replacements end in "cccccc" and "dddddd" after the prefix
  // "ann". Each is appended at the end, once the retired code has left its place.
  store.replaceTakenCards({"BBB-BBB-BBB", "zzzzzzzzz"}, "ann@x.org", kNow + 1);
  const auto cards = store.list();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].code, "aaaaaaaaa");
  EXPECT_EQ(cards[1].code, "anncccccc");
  EXPECT_EQ(cards[1].label, "work");
  EXPECT_EQ(cards[2].code, "anndddddd");  // a code that was not held still gets a replacement
  EXPECT_EQ(cards[2].label, "");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            "[card] contact code …bbb already belongs to another machine; this machine's is now "
            "contact code …ccc (work)");
  EXPECT_EQ(logs[1].find("zzzzzz"), std::string::npos);
}

TEST_F(CardsTest, UnreadableOrOverfullFilesAreHandled) {
  // This is valid JSON, but "cards" is a number where a list is expected.
  test::writeFile(path, "{\"cards\": 7}");
  store.open(kNow);
  EXPECT_EQ(logs[0].rfind("[card] the saved contact codes could not be read (", 0), 0u);
  EXPECT_EQ(store.list().size(), 1u);  // started empty, then made a first code

  std::vector<Card> six;
  for (char c = 'a'; c < 'g'; ++c) six.push_back({std::string(9, c), "", kNow});
  // The byte order mark in front has to be stripped before the JSON is decoded.
  test::writeFile(path, "\xEF\xBB\xBF" + encodeCards(six));
  CardStore full(path, log, counting);
  full.open(kNow);
  EXPECT_EQ(full.list().size(), 6u);
  EXPECT_EQ(full.mint("", "", kNow).error().text, kTooManyCards);
}

TEST(CardsWithoutFolder, WorkInMemory) {
  // The empty path skips both reading and saving, and the empty random source falls back to the
  // secure one.
  CardStore mem("", {}, {});
  mem.open(kNow);
  EXPECT_EQ(mem.codes().size(), 1u);
}

}  // namespace
}  // namespace zv::contacts
