/*
 * Drives the keyring with made-up times passed as `now`, so weeks pass without waiting. Whether a
 * write happened is seen from the file: a test deletes it and looks if the next learn brings it
 * back. Other tests cover a full table, the file format and loading of damaged files.
 */
#include "client/heldmail/keyring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"

namespace zv::heldmail {
namespace {

constexpr std::int64_t kT0 = 1'700'000'000;
constexpr std::int64_t kDay = 24 * 3600;

struct KeyringTest : ::testing::Test {
  test::ScratchDir dir{"keyring"};
  std::string path = (dir.path() / "zarvane-keyring.json").string();
  Keyring ring;
  // No file exists yet; loading still sets the path that later saves write to.
  void SetUp() override { ring.load(path); }
};

TEST_F(KeyringTest, AKeyIsUsableFor30DaysAfterItWasLastSeen) {
  ring.learn("A", "pubA", "sigA", kT0);
  EXPECT_EQ(ring.get("A", kT0 + 30 * kDay)->pub, "pubA");
  EXPECT_FALSE(ring.get("A", kT0 + 30 * kDay + 1));
  EXPECT_FALSE(ring.get("B", kT0));

  // A machine that keeps publishing the same key keeps it usable, also after a restart.
  ring.learn("A", "pubA", "sigA", kT0 + 29 * kDay);
  // The entry is 21 days old here, counted from the sighting on day 29.
  EXPECT_TRUE(ring.get("A", kT0 + 50 * kDay));
  Keyring reloaded;
  reloaded.load(path);
  // Passes only because the day 29 sighting was written to the file; with the first time, the
  // entry would be 50 days old.
  EXPECT_TRUE(reloaded.get("A", kT0 + 50 * kDay));
}

TEST_F(KeyringTest, AnUnchangedKeyIsWrittenOnceADayAtMost) {
  ring.learn("A", "pubA", "sigA", kT0);
  ASSERT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
  ring.learn("A", "pubA", "sigA", kT0 + 60);
  ring.learn("A", "", "sigA", kT0 + 60);  // incomplete: ignored
  EXPECT_FALSE(std::filesystem::exists(path));
  // The gap is measured from the last written time, kT0, not from the sighting at kT0 + 60, so
  // exactly one day is enough.
  ring.learn("A", "pubA", "sigA", kT0 + kDay);
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
  ring.learn("A", "pubA2", "sigA2", kT0 + kDay + 1);  // a changed key is written at once
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(ring.get("A", kT0 + kDay + 1)->pub, "pubA2");
}

TEST(KeyringFull, MakesRoomByDroppingOldEntriesThenTheOldest) {
  Keyring ring;  // in memory: 512 file writes would only slow the test down
  // Each entry is a second younger than the one before, which makes p0 the single oldest.
  for (std::size_t i = 0; i < kKeyringMax; ++i) {
    ring.learn("p" + std::to_string(i), "pub", "sig", kT0 + std::int64_t(i));
  }
  // No entry is near 30 days old, so only p0 makes way and the size stays at 512.
  ring.learn("new", "pub", "sig", kT0 + 1000);
  EXPECT_EQ(ring.size(), kKeyringMax);
  EXPECT_FALSE(ring.get("p0", kT0 + 1000));
  EXPECT_TRUE(ring.get("p1", kT0 + 1000));

  // Entries over 30 days old go first, all of them.
  ring.learn("p1", "pub2", "sig", kT0 + 40 * kDay);
  // The changed key of p1 needed no room, so the table was still full. This new peer triggers the
  // sweep, which drops the 511 entries that are about 40 days old and leaves p1 and "later".
  ring.learn("later", "pub", "sig", kT0 + 40 * kDay);
  EXPECT_EQ(ring.size(), 2u);
  EXPECT_TRUE(ring.get("p1", kT0 + 40 * kDay));
}

TEST(KeyringFile, ReadsWhatItWritesAndToleratesNullKeys) {
  std::map<std::string, KnownKey> keys{{"B", {"pb", "sb", 2}}, {"A", {"pa", "sa", 1}}};
  const std::string bytes = encodeKeyring(keys);
  // The map sorts by peer id, so A comes first although B was listed first.
  EXPECT_EQ(bytes.rfind("{\n  \"keys\": {\n    \"A\": {", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("\"note\": \"Public sealing keys"), std::string::npos);
  auto back = decodeKeyring(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("B").sig, "sb");
  EXPECT_TRUE(decodeKeyring(R"({"keys": null})")->empty());
  // One field of the wrong type fails the whole read instead of skipping that entry.
  EXPECT_FALSE(decodeKeyring(R"({"keys": {"A": {"at": "soon"}}})"));
  EXPECT_FALSE(decodeKeyring("[1]"));
}

TEST(KeyringLoad, AnUnreadableFileLeavesTheKeyringEmpty) {
  test::ScratchDir dir("keyring-bad");
  const auto path = dir.path() / "zarvane-keyring.json";
  test::writeFile(path, "{not json");
  Keyring ring;
  ring.load(path.string());
  EXPECT_EQ(ring.size(), 0u);
  // The same keyring recovers on a second load, and the leading byte order mark does not stop the
  // parse.
  test::writeFile(path, "\xEF\xBB\xBF" + encodeKeyring({{"A", {"pa", "sa", kT0}}}));
  ring.load(path.string());
  EXPECT_TRUE(ring.get("A", kT0));
}

}  // namespace
}  // namespace zv::heldmail
