/*
 * Runs the store's functions against real files in a scratch folder. The fixture redirects the
 * process's working directory and XDG_CONFIG_HOME there and puts both back afterwards, so the
 * tests change process-wide state while they run. Each test places files at the legacy, state or
 * per-user path, calls a function and checks the bytes left on disk or the result returned.
 */
#include "client/access/allowlist_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/statedir/statedir.h"
#include "tests/support/files.h"

namespace zv::access {
namespace {

namespace fs = std::filesystem;

// A scratch folder that is also the working directory and the user's configuration folder.
class AllowlistStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    // Copied into a string because the setenv below may invalidate the pointer. An empty oldXdg_
    // records that the variable was not set, which TearDown restores by unsetting it.
    if (const char* x = ::getenv("XDG_CONFIG_HOME")) oldXdg_ = x;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    statePath_ = (dir_ / "state" / "authorized-users.json").string();
    // Asked for only after the variable is set, so that the answer lies in the scratch folder.
    userPath_ = *statedir::UserPath(kAllowlistName);
  }
  void TearDown() override {
    // Leaves the folder before scratch_ is destroyed, which happens after TearDown.
    fs::current_path(oldCwd_);
    if (oldXdg_) {
      ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  test::ScratchDir scratch_{"allowlist-store"};
  // Must stay below scratch_: members are initialised in the order they are declared.
  const fs::path dir_ = scratch_.path();
  fs::path oldCwd_;
  std::optional<std::string> oldXdg_;
  std::string statePath_, userPath_;
};

// Written on one line, unlike the encoder's indented output, so an exact match later shows that
// the bytes were copied and not encoded again.
constexpr std::string_view kTwoUsers = R"([{"user_id": "a"}, {"user_id": "b"}])";

TEST_F(AllowlistStoreTest, TheLegacyFileMovesOnlyWhenNothingIsThereYet) {
  test::writeFile(kLegacyAllowlistName, kTwoUsers);
  migrateLegacyAllowlist(statePath_);
  EXPECT_EQ(test::slurp(statePath_), kTwoUsers);
  EXPECT_FALSE(fs::exists(kLegacyAllowlistName));
  EXPECT_TRUE(fs::exists(std::string(kLegacyAllowlistName) + ".migrated"));

  // A second legacy file turns up while the state file exists: it must neither replace the list
  // nor be renamed.
  test::writeFile(kLegacyAllowlistName, "[]");
  migrateLegacyAllowlist(statePath_);
  EXPECT_EQ(test::slurp(statePath_), kTwoUsers);
  EXPECT_TRUE(fs::exists(kLegacyAllowlistName));
}

TEST_F(AllowlistStoreTest, AnEmptyOrMissingListAdoptsThePerUserCopy) {
  test::writeFile(userPath_, kTwoUsers);
  // The empty string stands for a missing file here, not for a file of zero bytes: nothing is
  // written for it.
  for (std::string_view own : {"", "[]", "null"}) {
    fs::remove(statePath_);
    if (!own.empty()) test::writeFile(statePath_, own);
    rescueEmptyAllowlist(statePath_);
    EXPECT_EQ(test::slurp(statePath_), kTwoUsers) << "own file: " << own;
  }
}

TEST_F(AllowlistStoreTest, AListWithUsersOrADamagedListIsNeverReplaced) {
  test::writeFile(userPath_, kTwoUsers);
  // The three are a valid list, JSON that is cut off, and well-formed JSON with an id of the wrong
  // type.
  for (std::string_view own : {R"([{"user_id": "z"}])", "[{", R"([{"user_id": 1}])"}) {
    test::writeFile(statePath_, own);
    rescueEmptyAllowlist(statePath_);
    EXPECT_EQ(test::slurp(statePath_), own);
  }
  // The per-user copy is not adopted when it is the state path itself, or empty.
  test::writeFile(userPath_, "[]");
  test::writeFile(statePath_, "[]");
  rescueEmptyAllowlist(statePath_);
  EXPECT_EQ(test::slurp(statePath_), "[]");
}

TEST_F(AllowlistStoreTest, ANamedStateFolderNeverAdoptsThePerUserCopy) {
  test::writeFile(userPath_, kTwoUsers);
  const fs::path named = dir_ / "named";
  fs::create_directories(named);
  EXPECT_EQ(listenerAuthAllowlistPath(StatePaths::inFolder(named.string())),
            (named / kAllowlistName).string());
  EXPECT_FALSE(fs::exists(named / kAllowlistName));

  ::setenv("HALVIK_STATE_DIR", named.c_str(), 1);
  // The same folder named through the environment must count as explicit too. The result is kept
  // so that the variable can be cleared before the checks.
  const std::string viaEnv = listenerAuthAllowlistPath(StatePaths::system());
  ::unsetenv("HALVIK_STATE_DIR");
  EXPECT_EQ(viaEnv, (named / kAllowlistName).string());
  EXPECT_FALSE(fs::exists(named / kAllowlistName));
}

TEST_F(AllowlistStoreTest, ReadingReportsAMissingFileApartFromOtherFailures) {
  auto missing = readAllowlistBytes((dir_ / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Errc::kNotFound);
  // On Linux a folder opens for reading and fails only at the first read, so this covers the
  // read's error branch rather than the open's.
  auto folder = readAllowlistBytes(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().kind, Errc::kNotFound);
  EXPECT_TRUE(loadAuthUsers(dir_.string()).empty());
  test::writeFile(statePath_, kTwoUsers);
  EXPECT_EQ(loadAuthUsers(statePath_).size(), 2u);
}

}  // namespace
}  // namespace zv::access
