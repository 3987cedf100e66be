#include "client/node/identity_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libp2p/crypto/peer_id.h"
#include "p2p/base/key_file.h"
#include "tests/support/files.h"

namespace zv::node {
namespace {

namespace fs = std::filesystem;

class IdentityKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "state" / "listener_identity.key").string();
    setListenerIdentityPath([p = path_]() -> Result<std::string> { return p; });
  }
  void TearDown() override { setListenerIdentityPath({}); }
  std::string content() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  zv::test::ScratchDir scratch_{"identity"};
  const fs::path dir_ = scratch_.path();
  std::string path_;
};

TEST_F(IdentityKeyTest, FirstStartMakesAnOwnerOnlyKeyThatLaterStartsReuse) {
  auto first = loadOrCreateListenerIdentity();
  ASSERT_TRUE(first) << first.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = loadOrCreateListenerIdentity();
  ASSERT_TRUE(second);
  EXPECT_EQ(libp2p::PeerId::fromPublicKey(second->publicKey()),
            libp2p::PeerId::fromPublicKey(first->publicKey()));
  EXPECT_EQ(listenerIdentityWarning(), "");
}

TEST_F(IdentityKeyTest, ADamagedKeyIsAnErrorAndStaysOnDisk) {
  fs::create_directories(fs::path(path_).parent_path());
  { std::ofstream(path_) << "garbage"; }
  EXPECT_FALSE(loadOrCreateListenerIdentity());
  EXPECT_EQ(content(), "garbage");
}

TEST_F(IdentityKeyTest, AnUnreadableKeyIsReportedAndNotReplaced) {
  // A folder in the key's place opens but cannot be read, whoever runs the test.
  fs::create_directories(path_);
  auto r = loadOrCreateListenerIdentity();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("read " + path_), std::string::npos);
  EXPECT_NE(listenerIdentityWarning().find("read " + path_), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(IdentityKeyTest, ForgetRemovesTheFileOnceAndThenReportsNothingRemoved) {
  ASSERT_TRUE(loadOrCreateListenerIdentity());
  auto first = ForgetListenerIdentity();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(fs::exists(path_));
  auto second = ForgetListenerIdentity();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST_F(IdentityKeyTest, PathErrorsReachEveryOperation) {
  setListenerIdentityPath(
      []() -> Result<std::string> { return makeError(Errc::kNotFound, "no state folder"); });
  EXPECT_FALSE(loadOrCreateListenerIdentity());
  EXPECT_FALSE(ForgetListenerIdentity());
  EXPECT_EQ(listenerIdentityWarning(), "");
}

}  // namespace
}  // namespace zv::node
