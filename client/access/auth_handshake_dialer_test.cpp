/*
 * Covers the dialer's outcome cache, its reading of listener answers and its key file. The cache
 * test walks one timeline past both expiry limits with a clock moved by hand, so it never waits.
 * The verdict test runs a table of answers, and the identity tests create, reload and damage a key
 * file in a scratch folder and check what is on disk.
 */
#include "client/access/auth_handshake_dialer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/access/dialer_identity.h"
#include "libp2p/crypto/peer_id.h"
#include "tests/support/files.h"

namespace zv::access {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(AuthCache, SuccessCountsTwelveMinutesAndARefusalOne) {
  ManualClock clock(WallTime(seconds(1'800'000'000)));
  AuthCache cache(clock);
  // One listener reached over two paths gives two keys, so a success and a refusal can be live
  // side by side.
  const auto a = authCacheKey("direct", "P"), b = authCacheKey("relay", "P");
  EXPECT_EQ(a, "direct|P");
  EXPECT_FALSE(cache.lookup(a));
  cache.cacheAuthed(a);
  cache.cacheRefused(b, makeError(Errc::kDenied, "no"));
  EXPECT_TRUE(cache.lookup(a)->ok());
  EXPECT_EQ(cache.lookup(b)->error().text, "no");
  EXPECT_EQ(cache.note(b), "refused: no");

  clock.advance(seconds(59));
  EXPECT_TRUE(cache.lookup(b));
  clock.advance(seconds(1));  // 60 s: the refusal no longer counts
  EXPECT_FALSE(cache.lookup(b));
  EXPECT_EQ(cache.note(b), "no session");

  // 60 s have passed, and 659 more make 719, the last second at which the success counts. The next
  // step reaches 720 and ends it.
  clock.advance(seconds(720 - 61));
  EXPECT_TRUE(cache.authed(a));
  // Only the start is compared, since the rest is a local time that varies with the time zone.
  EXPECT_EQ(cache.note(a).rfind("authed until ", 0), 0u);
  clock.advance(seconds(1));
  EXPECT_FALSE(cache.authed(a));
  EXPECT_FALSE(cache.lookup(a));
}

TEST(DialerVerdict, TurnsListenerAnswersIntoTheCallersOutcome) {
  const std::string denied =
      "not allowed to use this machine - paste a fresh invite, or ask its owner to approve you: ";
  struct Case {
    AuthResult r;
    bool ok;
    std::string err;
    std::string event;
    bool drop;
    bool removed;
  };
  // The rows pair refusals with and without text: an empty one gets "denied" or, for "emailed", a
  // fixed sentence, while a given one passes through. "spent" drops the invite and "removed" does
  // not.
  const Case cases[] = {
      {{true, "u", "", "", 0}, true, "", "ok", false, false},
      {{true, "u", "", "invited", 0}, true, "", "ok", true, false},
      {AuthResult::refused(""), false, denied + "denied", "denied", false, false},
      {AuthResult::refused("clock too far off"), false, denied + "clock too far off", "denied",
       false, false},
      {AuthResult::refused("", "emailed"), false,
       "a sign-in code has been emailed to this machine's owner", "emailed", false, false},
      {AuthResult::refused("that invite has expired", "spent"), false,
       denied + "that invite has expired", "denied", true, false},
      {AuthResult::refused("gone", "removed"), false, denied + "gone", "denied", false, true},
  };
  for (const auto& c : cases) {
    auto v = interpretAuthResult(c.r, "box");
    EXPECT_EQ(v.ok, c.ok) << c.r.err;
    if (!c.ok) {
      EXPECT_EQ(v.err.text, c.err);
    }
    EXPECT_EQ(v.event, c.event) << c.r.err;
    EXPECT_EQ(v.dropEnrolCode, c.drop) << c.r.err;
    EXPECT_EQ(v.removed, c.removed) << c.r.err;
  }
  // The label appears only in dropReason, which the table does not hold, so it is checked
  // separately.
  EXPECT_EQ(interpretAuthResult({true, "u", "", "invited", 0}, "box").dropReason,
            "redeemed by box");
}

class DialerIdentity : public ::testing::Test {
 protected:
  void SetUp() override {}
  test::ScratchDir scratch_{"dialer-id"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(DialerIdentity, MakesAnOwnerOnlyKeyOnceAndLoadsTheSameKeyAfterwards) {
  // The folder "sub" does not exist yet, so the call has to create it as well as the key.
  const std::string path = (dir_ / "sub" / kDialerIdentityFile).string();
  auto first = loadOrCreateDialerIdentityAt(path);
  ASSERT_TRUE(first) << first.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file-type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = loadOrCreateDialerIdentityAt(path);
  ASSERT_TRUE(again);
  // The peer id is derived from the public key, so equal ids show that the second call loaded the
  // key instead of making another.
  EXPECT_EQ(libp2p::PeerId::fromPublicKey(again->publicKey()),
            libp2p::PeerId::fromPublicKey(first->publicKey()));
}

TEST_F(DialerIdentity, ReportsADamagedFileAndLeavesItAlone) {
  fs::create_directories(dir_);
  const auto path = dir_ / kDialerIdentityFile;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // load.
  std::ofstream(path, std::ios::binary) << "not a key";
  auto key = loadOrCreateDialerIdentityAt(path.string());
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().text.find("parse dialer identity"), std::string::npos);
  // Read again because replacing the file with a new key would silently change the device's
  // identity.
  std::ifstream in(path, std::ios::binary);
  std::string still((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(still, "not a key");
}

}  // namespace
}  // namespace zv::access
