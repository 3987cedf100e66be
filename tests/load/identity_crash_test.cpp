// The identity key across crashes: a kill in the middle of the first start's key write
// never leaves a key that a later start keeps, and "/api/identity" tells whether the
// machine has a stable key.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "core/testing/eventually.h"
#include "libp2p/crypto/peer_id.h"
#include "p2p/base/key_file.h"
#include "tests/load/program_load.h"

namespace zv::load {
namespace {

using zv::test::eventually;

bool hasTemporaryKey(const fs::path& state) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state, ec)) {
    if (e.path().filename().string().starts_with(".listener_identity.key.")) return true;
  }
  return false;
}

TEST(IdentityCrash, AKillDuringTheKeyWriteLeavesNoKeyThatALaterStartKeeps) {
  test::ProgramDir dir("zv_key_kill");
  const fs::path key = dir.state() / "listener_identity.key";
  {
    // The write pauses half-way for a long time; the kill comes in the pause.
    ProgramRun slow(dir, {}, {{"ZV_TEST_SLOW_WRITE", "listener_identity.key:60000"}});
    ASSERT_TRUE(slow.program.started());
    ASSERT_TRUE(eventually([&] { return hasTemporaryKey(dir.state()); }, 30s))
        << slow.program.err();
    slow.program.signal(SIGKILL);
    slow.program.wait();
  }
  EXPECT_FALSE(fs::exists(key)) << "a half-written key is in place";

  ProgramRun again(dir, {});
  ASSERT_TRUE(again.ready()) << again.program.err();
  const json::Json shown = again.getJSON("/api/identity");
  auto stored = p2p::ReadKeyFile(key.string());
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(shown["peer"], libp2p::PeerId::fromPublicKey(stored->publicKey()).toBase58());
  EXPECT_EQ(shown["persistent"], true);
  EXPECT_FALSE(hasTemporaryKey(dir.state())) << "the leftover was not swept";
  EXPECT_NE(again.program.err().find("left by a write that did not finish"), std::string::npos);
  again.program.signal(SIGTERM);
  EXPECT_EQ(again.program.wait(), 0) << again.program.err();
}

TEST(IdentityCrash, PersistentSaysWhetherTheMachineHasAStableKey) {
  const struct {
    const char* name;
    bool folderInPlace;  // an unreadable key: a folder where the file should be
    bool persistent;
  } cases[] = {{"empty key file", false, true}, {"unreadable key", true, false}};
  for (const auto& c : cases) {
    test::ProgramDir dir("zv_key_state");
    const fs::path key = dir.state() / "listener_identity.key";
    if (c.folderInPlace) {
      fs::create_directories(key);
    } else {
      test::writeFile(key, "");
    }
    ProgramRun run(dir, {});
    ASSERT_TRUE(run.ready()) << c.name << "\n" << run.program.err();
    const json::Json shown = run.getJSON("/api/identity");
    EXPECT_EQ(shown["persistent"], c.persistent) << c.name << ": " << shown.dump();
    EXPECT_FALSE(shown.value("peer", "").empty()) << c.name;
    if (!c.folderInPlace) {
      // The empty file was set aside and a new key made in its place.
      EXPECT_TRUE(p2p::ReadKeyFile(key.string())) << c.name;
      bool aside = false;
      for (const auto& e : fs::directory_iterator(dir.state())) {
        aside = aside || e.path().filename().string().starts_with("listener_identity.key.damaged-");
      }
      EXPECT_TRUE(aside) << c.name;
    }
    run.program.signal(SIGTERM);
    EXPECT_EQ(run.program.wait(), 0) << c.name << "\n" << run.program.err();
  }
}

}  // namespace
}  // namespace zv::load
