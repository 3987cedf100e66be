/*
 * Checks the nickname store through real files in a scratch folder, and the parser and name
 * cleaner directly. A restart is played by a second object that reads what the first one saved, so
 * a save that fails shows up as lost names.
 */
#include "client/peers/nicknames.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"

namespace zv::peers {
namespace {

TEST(Nicknames, NamesAreTrimmedCutAndSurviveARestartWhileAnEmptyNameRemoves) {
  test::ScratchDir dir{"nicknames"};
  const std::string path = (dir.path() / "zarvane-nicknames.json").string();
  {
    Nicknames n;
    n.start(path);
    n.set("p1", "  lab  ");
    n.set("p2", std::string(60, 'x') + "    yyyyyy");  // 70 bytes: cut to 64, trimmed
    n.set("p3", "gone");
    // Blanks clean down to an empty name, which removes the entry set just before.
    n.set("p3", "   ");
    n.set("", "nobody");
  }
  Nicknames again;
  again.start(path);
  EXPECT_EQ(again.get("p1"), "lab");
  EXPECT_EQ(again.get("p2"), std::string(60, 'x'));
  EXPECT_EQ(again.get("p3"), "");
  EXPECT_NE(test::slurp(path).find("Local only - never sent anywhere."), std::string::npos);
  // Masked to the permission bits, read and write for the owner and nothing more is 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Nicknames, FileLayouts) {
  // A missing or null "names" gives an empty map, while a name that is not a string is an error.
  EXPECT_TRUE(Nicknames::parse(R"({"note":"only"})")->empty());
  EXPECT_TRUE(Nicknames::parse(R"({"names":null})")->empty());
  EXPECT_EQ(Nicknames::parse("\xEF\xBB\xBF{\"names\":{\"p\":\"n\"}}")->at("p"), "n");
  EXPECT_FALSE(Nicknames::parse(R"({"names":{"p":1}})"));
  EXPECT_FALSE(Nicknames::parse("[]"));
  EXPECT_FALSE(Nicknames::parse("{"));
}

TEST(Nicknames, ACutNeverSplitsAUtf8Sequence) {
  const std::string name = std::string(63, 'a') + "\xC3\xA9";  // the é spans bytes 64 and 65
  EXPECT_EQ(cleanName(name), std::string(63, 'a'));
}

}  // namespace
}  // namespace zv::peers
