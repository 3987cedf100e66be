/*
 * Runs the sealing key against real files in a scratch folder: first start, restart, damaged
 * files, wide permissions, and a missing identity or folder. The fixture's startFresh() builds a
 * new object on the same path each time, so calling it twice stands for two runs of the program
 * that share only the file.
 */
#include "client/heldmail/box_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "core/text/base64.h"
#include "tests/support/files.h"

namespace zv::heldmail {
namespace {

// A fixed seed gives the same peer id at each call.
libp2p::PrivateKey identity() {
  return libp2p::PrivateKey::ed25519FromSeed(std::vector<std::uint8_t>(32, 7)).value();
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct BoxKeyTest : ::testing::Test {
  test::ScratchDir dir{"boxkey"};
  // Must be declared after dir, from which it is built. The fixture does not create this folder
  // itself, so the first start has to.
  std::filesystem::path state = dir.path() / "state";
  std::string path = (state / "zarvane-boxkey.json").string();
  libp2p::PrivateKey id = identity();
  std::vector<std::string> logs;
  LogHook log = [this](std::string_view l) { logs.emplace_back(l); };

  BoxKey::Published startFresh() {
    BoxKey key;
    key.start(path, &id, log);
    return key.published();
  }
};

TEST_F(BoxKeyTest, MakesAnOwnerOnlyKeyOnceAndPublishesItSigned) {
  auto first = startFresh();
  // 32 key bytes make 11 base64 groups of 4 characters, padding included: 44.
  ASSERT_EQ(first.pub.size(), 44u);
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string file = test::slurp(path);
  EXPECT_NE(file.find("\"note\": \"X25519 sealing key."), std::string::npos) << file;

  // The published pair passes a sender's check.
  auto self = libp2p::PeerId::fromPublicKey(id.publicKey());
  EXPECT_TRUE(sealTo(self, first.pub, first.sig, "x"));

  auto again = startFresh();
  // The same public key and unchanged file bytes show that the second start loaded the key and did
  // not make another.
  EXPECT_EQ(again.pub, first.pub);
  EXPECT_EQ(test::slurp(path), file);
  EXPECT_TRUE(logs.empty());
}

TEST_F(BoxKeyTest, AnUnusableFileIsReplacedByANewKey) {
  // Each text fails at a different point: valid base64 of 31 bytes, one short of a key; broken
  // JSON; and an empty file, which start() does not even decode.
  const std::string damaged[] = {
      R"({"priv": ")" + text::toBase64(std::string(31, 'k')) + R"("})",
      "{broken",
      "",
  };
  for (const auto& bytes : damaged) {
    test::writeFile(path, bytes);
    auto p = startFresh();
    EXPECT_EQ(p.pub.size(), 44u) << bytes;
    EXPECT_TRUE(decodeBoxKeyFile(test::slurp(path))) << bytes;
  }
}

TEST_F(BoxKeyTest, AKeyFileOthersCanReadIsNarrowedToTheOwner) {
  auto key = BoxKeyPair::generate().value();
  test::writeFile(path, "\xEF\xBB\xBF" + encodeBoxKeyFile(key));
  ::chmod(path.c_str(), 0644);
  // An equal public key shows the file was loaded despite its byte order mark; a replaced file
  // would also have mode 0600.
  EXPECT_EQ(startFresh().pub, key.pubBase64());
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(BoxKeyTest, WithoutAnIdentityOrAFolderNothingIsPublishedOrOpened) {
  BoxKey noIdentity;
  noIdentity.start(path, nullptr, log);
  EXPECT_FALSE(noIdentity.ready());
  EXPECT_EQ(noIdentity.published().pub, "");
  // The box text does not matter, since open() returns before looking at it.
  EXPECT_EQ(noIdentity.open("AAAA").error().text, kNoSealingKey);

  BoxKey noFolder;
  noFolder.start(makeError(Errc::kNotFound, "no home"), &id, log);
  EXPECT_FALSE(noFolder.ready());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            "[chat] no identity key, so held messages cannot be sealed; direct delivery is "
            "unaffected");
  EXPECT_EQ(logs[1], "[chat] no state directory for the sealing key: no home");
}

}  // namespace
}  // namespace zv::heldmail
