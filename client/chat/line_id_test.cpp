/*
 * Checks the random form's length, alphabet and distinctness, and pins one exact id for each of
 * the two forms.
 */
#include "client/chat/line_id.h"

#include <gtest/gtest.h>

#include <set>

namespace zv::chat {
namespace {

TEST(NewChatLineID, Is22UrlSafeCharactersFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = newChatLineID(secureRandom, WallTime{});
    ASSERT_EQ(id.size(), 22u) << id;
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);

  const RandomSource ones = [](std::span<std::uint8_t> b) {
    std::fill(b.begin(), b.end(), 0xFF);
    return true;
  };
  // The 128 one bits fill 21 characters of six bits (63 is "_"); the last two bits, padded with
  // four zeros, make 48, which is "w".
  EXPECT_EQ(newChatLineID(ones, WallTime{}), "_____________________w");
}

TEST(NewChatLineID, FallsBackToTheTimeInBase36WhenTheSourceFails) {
  const RandomSource broken = [](std::span<std::uint8_t>) { return false; };
  // 1,700,000,000,123,456,789 ns
  const WallTime t{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
  EXPECT_EQ(newChatLineID(broken, t), "tcwyvpeni7w9h");
}

}  // namespace
}  // namespace zv::chat
