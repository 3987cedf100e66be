/*
 * Exercises the identity functions on files in a scratch folder, one starting condition per test:
 * no file, a file without a key, something unreadable in its place, and a folder that cannot be
 * made. Results are checked both in the returned IdentityLoad and on disk, because a key that
 * loads but is not stored would change the peer id at the next start.
 */
#include "client/node/identity_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libp2p/crypto/peer_id.h"
#include "tests/support/files.h"

namespace zv::node {
namespace {

namespace fs = std::filesystem;

class IdentityKeyTest : public ::testing::Test {
 protected:
  std::string content(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Keys are compared through their peer ids, which is the form in which other machines would
  // notice a change.
  static libp2p::PeerId idOf(const libp2p::PrivateKey& k) {
    return libp2p::PeerId::fromPublicKey(k.publicKey());
  }
  zv::test::ScratchDir scratch_{"identity"};
  // Members are initialised in the order declared, so scratch_ must stay above dir_, and dir_
  // above the two built from it. The "state" folder is only named here, which leaves its creation
  // to the code under test.
  const fs::path dir_ = scratch_.path() / "state";
  const StatePaths paths_ = StatePaths::inFolder(dir_.string());
  const std::string path_ = (dir_ / "listener_identity.key").string();
  // A fixed time makes the name of a set-aside copy predictable.
  const WallTime now_ = fromUnixSeconds(1'700'000'000);
};

TEST_F(IdentityKeyTest, FirstStartMakesAnOwnerOnlyKeyThatLaterStartsReuse) {
  auto first = loadOrCreateListenerIdentity(paths_, now_);
  ASSERT_TRUE(first.key) << first.key.error().text;
  EXPECT_EQ(first.warning, "");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = loadOrCreateListenerIdentity(paths_, now_);
  ASSERT_TRUE(second.key);
  EXPECT_EQ(idOf(*second.key), idOf(*first.key));
  EXPECT_TRUE(identityPersistent(paths_, idOf(*first.key)));
  EXPECT_EQ(listenerIdentityWarning(paths_), "");
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(IdentityKeyTest, AKeyFileWithoutAKeyIsSetAsideAndReplaced) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""}, {"garbage", "garbage"}, {"too long", std::string(4096, 'k')}};
  for (const auto& c : cases) {
    // All three cases use the same time and so the same copy name; without clearing the folder, a
    // copy from the case before could be mistaken for this one's.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    { std::ofstream(path_, std::ios::binary) << c.bytes; }
    auto r = loadOrCreateListenerIdentity(paths_, now_);
    ASSERT_TRUE(r.key) << c.name << ": " << r.key.error().text;
    const std::string aside = path_ + ".damaged-1700000000";
    EXPECT_EQ(content(aside), c.bytes) << c.name;
    EXPECT_NE(r.warning.find("was kept as " + aside), std::string::npos) << r.warning;
    EXPECT_TRUE(identityPersistent(paths_, idOf(*r.key))) << c.name;
  }
}

TEST_F(IdentityKeyTest, AnUnreadableKeyIsReportedAndNotReplaced) {
  // A folder in the key's place opens but cannot be read, whoever runs the test.
  fs::create_directories(path_);
  auto r = loadOrCreateListenerIdentity(paths_, now_);
  ASSERT_FALSE(r.key);
  // The text says "read" and not "open", which shows that the failure came after a successful
  // open.
  EXPECT_NE(r.key.error().text.find("read " + path_), std::string::npos);
  EXPECT_NE(r.warning.find("read " + path_), std::string::npos);
  EXPECT_NE(listenerIdentityWarning(paths_).find("read " + path_), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(IdentityKeyTest, ForgetRemovesTheFileOnceAndThenReportsNothingRemoved) {
  auto loaded = loadOrCreateListenerIdentity(paths_, now_);
  ASSERT_TRUE(loaded.key);
  auto first = ForgetListenerIdentity(paths_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(fs::exists(path_));
  // The loaded key is still in memory, but the answer depends on the file and that is gone.
  EXPECT_FALSE(identityPersistent(paths_, idOf(*loaded.key)));
  auto second = ForgetListenerIdentity(paths_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST_F(IdentityKeyTest, AFolderThatCannotBeMadeLeavesAThrowAwayIdentity) {
  { std::ofstream(scratch_.path() / "file") << "x"; }
  // The parent is a plain file, so no folder can be made below it, whatever rights the test runs
  // with.
  const StatePaths blocked = StatePaths::inFolder((scratch_.path() / "file" / "state").string());
  auto r = loadOrCreateListenerIdentity(blocked, now_);
  EXPECT_FALSE(r.key);
  EXPECT_FALSE(r.warning.empty());
}

}  // namespace
}  // namespace zv::node
