/*
 * Runs the persisted token against a scratch folder: created on the first start, read back on the
 * next, replaced when blank, and still returned when it cannot be saved. The files are read and
 * written directly, so the tests also fix the stored form.
 */
#include "client/admin/ui_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/files.h"

namespace zv::admin {
namespace {

namespace fs = std::filesystem;

TEST(UIToken, IsKeptAcrossStartsAndAnyKeptTextIsUsed) {
  test::ScratchDir dir("ui-token");
  const auto paths = StatePaths::inFolder(dir.path().string());
  const fs::path file = dir.path() / "ui-session.token";

  // An empty log hook is allowed; a failed write would then go unreported.
  const std::string first = persistedUIToken(paths, {});
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(test::slurp(file), first);  // no line end
  // The mask drops the file type and special bits, leaving exactly the owner's read and write,
  // 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(persistedUIToken(paths, {}), first);

  test::writeFile(file, "  not-hex at all\n");
  EXPECT_EQ(persistedUIToken(paths, {}), "not-hex at all");

  // White space trims to nothing, which counts as no token, so a new one is made and replaces the
  // file's content.
  test::writeFile(file, " \n");
  const std::string fresh = persistedUIToken(paths, {});
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(test::slurp(file), fresh);
}

TEST(UIToken, AnUnwritableFolderStillGivesATokenAndSaysSo) {
  test::ScratchDir dir("ui-token");
  std::vector<std::string> logs;
  // A plain file stands where the state folder should be, so creating the folder fails whatever
  // rights the test runs with.
  test::writeFile(dir.path() / "taken", "a file where the folder should be");
  const auto paths = StatePaths::inFolder((dir.path() / "taken").string());
  const std::string token =
      persistedUIToken(paths, [&](std::string_view l) { logs.emplace_back(l); });
  EXPECT_EQ(token.size(), 32u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("[web] could not persist the UI session token (create "))
      << logs[0];
  EXPECT_TRUE(logs[0].ends_with("); a restart will log open tabs out")) << logs[0];
}

}  // namespace
}  // namespace zv::admin
