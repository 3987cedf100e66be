#include "client/access/allowlist_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/statedir/statedir.h"

namespace zv::access {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A scratch folder that is also the working directory and the user's configuration folder.
class AllowlistStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("allowlist-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    if (const char* x = ::getenv("XDG_CONFIG_HOME")) oldXdg_ = x;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    statePath_ = (dir_ / "state" / "authorized-users.json").string();
    userPath_ = *statedir::UserPath(kAllowlistName);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    if (oldXdg_) {
      ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }

  fs::path dir_, oldCwd_;
  std::optional<std::string> oldXdg_;
  std::string statePath_, userPath_;
};

constexpr std::string_view kTwoUsers = R"([{"user_id": "a"}, {"user_id": "b"}])";

TEST_F(AllowlistStoreTest, TheLegacyFileMovesOnlyWhenNothingIsThereYet) {
  writeFile(kLegacyAllowlistName, kTwoUsers);
  migrateLegacyAllowlist(statePath_);
  EXPECT_EQ(readFile(statePath_), kTwoUsers);
  EXPECT_FALSE(fs::exists(kLegacyAllowlistName));
  EXPECT_TRUE(fs::exists(std::string(kLegacyAllowlistName) + ".migrated"));

  writeFile(kLegacyAllowlistName, "[]");
  migrateLegacyAllowlist(statePath_);
  EXPECT_EQ(readFile(statePath_), kTwoUsers);
  EXPECT_TRUE(fs::exists(kLegacyAllowlistName));
}

TEST_F(AllowlistStoreTest, AnEmptyOrMissingListAdoptsThePerUserCopy) {
  writeFile(userPath_, kTwoUsers);
  for (std::string_view own : {"", "[]", "null"}) {
    fs::remove(statePath_);
    if (!own.empty()) writeFile(statePath_, own);
    rescueEmptyAllowlist(statePath_);
    EXPECT_EQ(readFile(statePath_), kTwoUsers) << "own file: " << own;
  }
}

TEST_F(AllowlistStoreTest, AListWithUsersOrADamagedListIsNeverReplaced) {
  writeFile(userPath_, kTwoUsers);
  for (std::string_view own : {R"([{"user_id": "z"}])", "[{", R"([{"user_id": 1}])"}) {
    writeFile(statePath_, own);
    rescueEmptyAllowlist(statePath_);
    EXPECT_EQ(readFile(statePath_), own);
  }
  // The per-user copy is not adopted when it is the state path itself, or empty.
  writeFile(userPath_, "[]");
  writeFile(statePath_, "[]");
  rescueEmptyAllowlist(statePath_);
  EXPECT_EQ(readFile(statePath_), "[]");
}

TEST_F(AllowlistStoreTest, ReadingReportsAMissingFileApartFromOtherFailures) {
  auto missing = readAllowlistBytes((dir_ / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Errc::kNotFound);
  auto folder = readAllowlistBytes(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().kind, Errc::kNotFound);
  EXPECT_TRUE(loadAuthUsers(dir_.string()).empty());
  writeFile(statePath_, kTwoUsers);
  EXPECT_EQ(loadAuthUsers(statePath_).size(), 2u);
}

}  // namespace
}  // namespace zv::access
