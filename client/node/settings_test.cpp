/*
 * Checks the recent-folder list, the start-up rules, saving with its undo, and recovery from a
 * damaged file. The list and salvage tests call plain functions with tables of cases. StartRules
 * feeds flags and preferences to startupSettings and looks at the values and log lines.
 * SettingsFile works on a real file in a scratch folder and reads it back after a change, so
 * memory and disk are both compared.
 */
#include "client/node/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/gojson.h"
#include "core/room/room.h"
#include "tests/support/files.h"

namespace zv::node {
namespace {

namespace fs = std::filesystem;
using Dirs = std::vector<std::string>;

TEST(RecentDirs, TheSharedFolderGoesFirstWithoutCaseBlindRepeatsAndAtMostSix) {
  struct Case {
    Dirs before;
    std::string dir;
    Dirs want;
  };
  // The second case shows that a blank folder leaves the list alone. In the third, "/B" replaces
  // "/b" and moves to the front with its new spelling. The fourth drops the blank entry, trims "/a
  // " and matches "/Été" with "/été", so case is ignored beyond ASCII too. In the last, "/7"
  // pushes "/6" off the end, keeping six.
  const Case cases[] = {
      {{}, "/a", {"/a"}},
      {{"/a", "/b"}, "  ", {"/a", "/b"}},
      {{"/a", "/b", "/c"}, "/B", {"/B", "/a", "/c"}},
      {{" ", "/a ", "/Été"}, " /été ", {"/été", "/a"}},
      {{"/1", "/2", "/3", "/4", "/5", "/6"}, "/7", {"/7", "/1", "/2", "/3", "/4", "/5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pushRecentDirRoot(c.before, c.dir), c.want) << c.dir;
  // The same limit reached step by step from an empty list: the seventh push drops "/d1", the
  // oldest.
  Dirs recent;
  for (int i = 1; i <= 7; ++i) recent = pushRecentDirRoot(recent, "/d" + std::to_string(i));
  EXPECT_EQ(recent, (Dirs{"/d7", "/d6", "/d5", "/d4", "/d3", "/d2"}));
}

TEST(RecentDirs, AtStartOnlyFoldersThatStillExistRemainWithTheCurrentOneFirst) {
  test::ScratchDir s("recent");
  const fs::path base = s.path();
  for (auto d : {"one", "two", "Two"}) fs::create_directories(base / d);
  const std::string one = (base / "one").string(), two = (base / "two").string(),
                    gone = (base / "gone").string();
  test::writeFile(base / "file", "x");
  // Of the six entries only "two" adds to the current folder: the blank, the missing folder and
  // the plain file are dropped, one with a trailing slash equals the current folder, and "Two"
  // repeats "two".
  auto got = normalizeRecentDirRoots(
      {"", two, gone, (base / "file").string(), one + "/", (base / "Two").string()}, one);
  // "Two" is another folder here, but the list treats folder names without regard to case.
  EXPECT_EQ(got, (Dirs{one, two}));
  // A current folder that does not exist is not put in front either.
  EXPECT_EQ(normalizeRecentDirRoots({one}, gone), (Dirs{one}));
}

// Runs startupSettings with a token source that can be made to fail. The log lines are cleared at
// each start, so front() and back() speak of the latest run only.
class StartRules : public ::testing::Test {
 protected:
  Result<StartSettings> start(StartFlags flags, StartPrefs prefs, bool tokenWorks = true) {
    lines_.clear();
    return startupSettings(
        flags, prefs,
        [tokenWorks]() -> Result<std::string> {
          if (!tokenWorks) return makeError("entropy ran out");
          return std::string("newtoken");
        },
        [this](std::string_view l) { lines_.emplace_back(l); });
  }
  test::ScratchDir scratch_{"startrules"};
  // The default flag "." is expected to resolve to this absolute path.
  const std::string here_ = fs::current_path().string();
  const std::string shared_ = scratch_.path().string();
  std::vector<std::string> lines_;
};

TEST_F(StartRules, FolderAndCircleFollowTheFlagsTheFileAndAFirstRun) {
  struct Case {
    std::string name;
    StartFlags flags;
    StartPrefs prefs;
    std::string wantDir, wantRoom;
    bool wantMade;
  };
  // Marks the preferences as read from a file. A plain StartPrefs{} in the table stands for a
  // first run, and that difference alone decides whether a circle is made when no token is given.
  auto file = [](std::string current, std::string room) {
    StartPrefs p;
    p.existed = true;
    p.prefs.current = std::move(current);
    p.prefs.room = std::move(room);
    return p;
  };
  // In the "flag folder wins" case the file names "/nowhere", which does no harm because it is not
  // tried. In the "vanished folder" case "/no/such/dir" fails to resolve, the flag's "." is used
  // instead, and the file's circle "t" is still kept.
  const Case cases[] = {
      {"first run", {}, {}, here_, "newtoken", true},
      {"file without a circle stays public", {}, file("", ""), here_, "", false},
      {"file's folder and circle", {}, file(shared_, " tok "), shared_, "tok", false},
      {"flag folder wins over the file's", {shared_, ""}, file("/nowhere", ""), shared_, "", false},
      {"a vanished folder in the file falls back",
       {},
       file("/no/such/dir", "t"),
       here_,
       "t",
       false},
      {"room flag wins", {".", " flag "}, file("", "file"), here_, "flag", false},
      {"room flag on a first run", {".", "flag"}, {}, here_, "flag", false},
  };
  for (const auto& c : cases) {
    auto got = start(c.flags, c.prefs);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(got->values.dirRoot, c.wantDir) << c.name;
    EXPECT_EQ(got->values.recent.front(), c.wantDir) << c.name;
    EXPECT_EQ(got->values.room, c.wantRoom) << c.name;
    EXPECT_EQ(got->madeCircle, c.wantMade) << c.name;
    // The folder line comes first and names the folder finally chosen, also after a fallback.
    EXPECT_EQ(lines_.front(), "[listener] dir share root: " + c.wantDir) << c.name;
  }
}

TEST_F(StartRules, AFailedCircleLeavesItPublicAndABadFlagFolderEndsTheStart) {
  // Failing to make a circle does not fail the start: the result is valid, with an empty token and
  // madeCircle unset.
  auto got = start({}, {}, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->values.room, "");
  EXPECT_FALSE(got->madeCircle);
  EXPECT_EQ(lines_.back(),
            "[listener] could not create a device circle (entropy ran out); this machine will "
            "be publicly visible");
  auto bad = start({"/no/such/dir", ""}, {});
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; what follows is the reason from the system, whose
  // wording the test leaves open.
  EXPECT_EQ(bad.error().text.rfind("listener: stat dir root \"/no/such/dir\": ", 0), 0u)
      << bad.error().text;
}

// Gives each test its own settings file path and a way to read that file back as JSON.
class SettingsFile : public ::testing::Test {
 protected:
  Settings make(SettingsValues v = {"/srv", {"/srv"}, "tok", "", ""}) {
    // Settings holds mutexes and cannot be moved or copied. Returning the temporary directly
    // builds it in the caller's variable; a named local here would not compile.
    return Settings(path_, std::move(v), {},
                    [this](std::string_view l) { lines_.emplace_back(l); });
  }
  json::Json file() {
    // A file that is missing or does not parse gives a null value, so a comparison with an
    // expected text fails instead of the test crashing.
    auto j = json::Parse(test::slurp(path_));
    return j ? *j : json::Json();
  }
  test::ScratchDir scratch_{"settings"};
  const std::string path_ = (scratch_.path() / "listener-dir.json").string();
  std::vector<std::string> lines_;
};

TEST_F(SettingsFile, EachChangeWritesTheWholeFile) {
  auto s = make();
  ASSERT_TRUE(s.setServerName("  box1 "));
  EXPECT_EQ(file()["server_name"], "box1");
  EXPECT_EQ(file()["room"], "tok");
  ASSERT_TRUE(s.setDirRoot(" /data "));
  EXPECT_EQ(file()["current"], "/data");
  EXPECT_EQ(file()["recent"], json::Json({"/data", "/srv"}));
  ASSERT_TRUE(s.setDirRoot("   "));  // blanks change nothing
  EXPECT_EQ(s.dirRoot(), "/data");
  ASSERT_TRUE(s.setServerName(""));
  // An empty name is left out of the file rather than written as "", and the shown name falls back
  // to the host name.
  EXPECT_FALSE(file().contains("server_name"));
  EXPECT_EQ(s.currentServerName(), systemHostName());
  ASSERT_TRUE(s.switchFiles(false));
  EXPECT_EQ(file()["files_off"], true);
}

TEST_F(SettingsFile, AFailedSaveKeepsTheOldFileAndUndoesTheChange) {
  // A file name so long that the temporary file beside it cannot be made: every save fails
  // before it could touch the file.
  const std::string path = (scratch_.path() / (std::string(250, 'l') + ".json")).string();
  // The name is 250 + 5 = 255 bytes, the usual limit for one file name, so this direct write still
  // succeeds.
  test::writeFile(path, "{\"room\": \"tok\"}");
  Settings s(path, {"/srv", {"/srv"}, "tok", "", ""}, {},
             [this](std::string_view l) { lines_.emplace_back(l); });
  auto st = s.setRoom("other");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.rfind("create a temporary file in ", 0), 0u) << st.error().text;
  EXPECT_EQ(s.roomToken(), "tok");
  // The id has to be undone with the token, or the two would name different circles.
  EXPECT_EQ(s.roomID(), room::ID("tok"));
  // switchFiles does not go through change, so its own undo is checked separately.
  EXPECT_FALSE(s.switchFiles(false));
  EXPECT_FALSE(s.filesOff());
  EXPECT_EQ(lines_.back().rfind("[listener] save prefs failed: create a temporary file", 0), 0u);
  EXPECT_EQ(test::slurp(path), "{\"room\": \"tok\"}");
}

TEST_F(SettingsFile, ADamagedFileIsSetAsideOnceAndItsCircleSurvivesTheNextSave) {
  // The text breaks off after "server_name", so it is not valid JSON, but the room before it is
  // complete and can be salvaged.
  test::writeFile(path_, R"({"current": "/srv", "room": "keepme", "server_name": )");
  const WallTime now(std::chrono::seconds(1'800'000'000));
  auto loaded =
      loadListenerPrefsAtStart(path_, now, [this](std::string_view l) { lines_.emplace_back(l); });
  // The damaged file still counts as existing, so start-up does not take this for a first run.
  EXPECT_TRUE(loaded.existed);
  EXPECT_EQ(loaded.prefs.room, "keepme");
  const std::string aside = path_ + ".damaged-1800000000";
  EXPECT_EQ(test::slurp(aside).rfind(R"({"current": "/srv")", 0), 0u);
  // The damaged file was moved, not copied: nothing is left at the original path until the next
  // save.
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("[listener] load dir prefs failed: decode " + path_, 0), 0u);

  // "fresh" would show up as the room if the salvaged token were lost and the start taken for a
  // first run. The empty log hook is allowed.
  auto start = startupSettings({}, loaded, [] { return Result<std::string>("fresh"); }, {});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->values.room, "keepme");
  EXPECT_FALSE(start->madeCircle);
  auto s = Settings(path_, start->values, loaded.prefs, {});
  // Changing only the name is enough to bring the salvaged circle back to disk.
  ASSERT_TRUE(s.setServerName("box"));
  EXPECT_EQ(file()["room"], "keepme");
  // The next start reads the new file; the copy aside stays as it was.
  auto again = loadListenerPrefsAtStart(path_, now, {});
  EXPECT_EQ(again.prefs.room, "keepme");
  EXPECT_EQ(again.prefs.server_name, "box");
}

TEST(SalvageRoom, FindsTheTokenOnlyWhereItStandsAsAText) {
  struct Case {
    std::string_view bytes, want;
  };
  const Case cases[] = {
      {R"({"room" :  " abc\u0064 ", "x)", "abcd"},
      {R"({"room_name":"n","room":"t)", ""},
      {R"({"room_name":"n", "room": 5, "room": "late"})", "late"},
      {"\xEF\xBB\xBF{\"room\":\"tok\"", "tok"},
      {"garbage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(salvageRoomToken(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace zv::node
