/*
 * Checks which folder a state file lands in, the one-time adoption of a per-user file, the
 * warnings about identity files, and the access-list text helpers. The fixture redirects the
 * module's environment variables into a temporary tree and captures its log lines, so the tests
 * compare real paths, modes, file contents and messages. A test first shapes the environment and
 * the tree, then calls Path() or a sibling, then reads the tree back. The environment and the log
 * hook belong to the whole process, so these tests must not run at the same time in one process.
 */
#include "core/statedir/statedir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/statedir/statedir_internal.h"

namespace zv::statedir {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree and a clean environment, restored afterwards.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // The value is copied before unsetenv, because the pointer from getenv need not outlive that
      // call. An unset variable is kept as nullopt, distinct from one set to an empty text.
      const char* cur = std::getenv(v);
      saved_.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
      ::unsetenv(v);
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/zv-statedir-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
    SetAppFolderName("zarvane");
    SetLogger([this](std::string_view line) {
      // Guards lines_ against lines(), as the hook may run on whichever thread logs.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // nullopt removes the variable, which also clears a value the test itself set; a saved empty
    // text is set again as empty.
    for (auto& [k, v] : saved_) v ? ::setenv(k, v->c_str(), 1) : ::unsetenv(k);
    fs::remove_all(root_);
  }
  // Takes the collected lines and leaves the list empty, so a later call shows just what was
  // logged since. A test that checks several things about one batch must keep the result.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    auto out = lines_;
    lines_.clear();
    return out;
  }
  // Makes missing parent folders and replaces the content of an existing file, which is how a test
  // changes a key after its first adoption.
  static void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty text, so a comparison with non-empty content
  // also proves that the file exists.
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Gives 0 when stat fails, so a missing path cannot match an expected mode such as 0700. The
  // mask keeps the set-id and sticky bits, which would show up as a mismatch.
  static unsigned mode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Sets the variable but does not create "pd". A test that wants the machine folder must create
  // "pd" itself, since the module adds one level at most.
  void useMachineFolder() { ::setenv("ProgramData", (root_ / "pd").c_str(), 1); }
  // With an empty name this is the folder itself with a trailing separator. That suits file-system
  // calls, but an expected message spells the folder without it.
  fs::path machine(std::string_view name) const { return root_ / "pd" / "zarvane" / name; }
  fs::path user(std::string_view name) const { return root_ / "cfg" / "zarvane" / name; }

  // SetUp saves and clears these, and TearDown restores them. A variable missing from this list
  // would leak from one test into the next.
  static constexpr const char* kVars[] = {"HALVIK_STATE_DIR", "ProgramData", "XDG_CONFIG_HOME",
                                          "HOME"};
  fs::path root_;
  // The keys point at the string literals of kVars, which live as long as the program.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(StateDirTest, TheOverrideWinsAndTouchesNothing) {
  // The machine folder is named as well, to show that the override is preferred to it.
  useMachineFolder();
  ::setenv("HALVIK_STATE_DIR", (root_ / "over/").c_str(), 1);
  auto p = Path("listener_identity.key");
  ASSERT_TRUE(p.ok());
  // The override was given with a trailing slash, and the result still has a single separator.
  EXPECT_EQ(*p, (root_ / "over" / "listener_identity.key").string());
  EXPECT_FALSE(fs::exists(root_ / "over"));
  EXPECT_FALSE(fs::exists(root_ / "pd"));

  ::setenv("HALVIK_STATE_DIR", "", 1);  // an empty override is ignored
  // The parent must exist now, because this call is expected to reach the machine folder and
  // create "zarvane" in it.
  fs::create_directories(root_ / "pd");
  p = Path("a.json");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, machine("a.json").string());
}

TEST_F(StateDirTest, WithoutAMachineFolderTheUserFolderIsUsed) {
  EXPECT_EQ(*UserPath("chat-history.json"), user("chat-history.json").string());
  EXPECT_FALSE(fs::exists(user("")));  // UserPath creates nothing

  auto p = Path("chat-history.json");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, user("chat-history.json").string());
  EXPECT_EQ(mode(root_ / "cfg"), 0700u);  // Path makes the missing folders owner-only
  EXPECT_EQ(mode(user("")), 0700u);
  ::chmod(user("").c_str(), 0750);
  // Unlike the machine folder, which is tightened on use, a per-user folder keeps the mode its
  // owner chose.
  ASSERT_TRUE(Path("x.json").ok());
  EXPECT_EQ(mode(user("")), 0750u);  // an existing folder is left as it is

  // The new name counts from the next call on, as no path is remembered.
  SetAppFolderName("other");
  EXPECT_EQ(*Path("x.json"), (root_ / "cfg" / "other" / "x.json").string());

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  EXPECT_EQ(*UserPath("x.json"), (root_ / "home" / ".config" / "other" / "x.json").string());
}

TEST_F(StateDirTest, WithoutAConfigFolderTheExecutablesFolderIsUsedWhenWritable) {
  ::unsetenv("HOME");
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // refused, as a relative folder
  auto p = UserPath("x.json");
  ASSERT_TRUE(p.ok());
  // The kernel's link to the running test program gives the expected folder independently of
  // ExecutableDir(). The test needs that folder to be writable.
  const auto exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(*p, (exeDir / "x.json").string());
  // The write probe leaves nothing behind.
  for (const auto& e : fs::directory_iterator(exeDir)) {
    // rfind with position 0 can match just at the start, so npos means that the name lacks this
    // prefix.
    EXPECT_EQ(e.path().filename().string().rfind(".halvik-wtest-", 0), std::string::npos);
  }
}

TEST_F(StateDirTest, AFreshMachineGetsAnOwnerOnlyMachineFolder) {
  useMachineFolder();
  fs::create_directories(root_ / "pd");
  auto p = Path("listener_identity.key");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, machine("listener_identity.key").string());
  EXPECT_EQ(mode(machine("")), 0700u);
  // With no per-user file there is nothing to adopt, and so nothing to report.
  EXPECT_TRUE(lines().empty());
}

TEST_F(StateDirTest, AnExistingMachineFolderIsMadeOwnerOnly) {
  useMachineFolder();
  fs::create_directories(machine(""));
  ::chmod(machine("").c_str(), 0777);
  ASSERT_TRUE(Path("a.json").ok());
  EXPECT_EQ(mode(machine("")), 0700u);
}

TEST_F(StateDirTest, AFileOnlyInTheUserFolderIsAdoptedOnce) {
  useMachineFolder();
  // Only "pd" is made here; the machine folder and the copy in it must come from Path().
  fs::create_directories(root_ / "pd");
  put(user("listener_identity.key"), "KEY1");
  auto p = Path("listener_identity.key");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, machine("listener_identity.key").string());
  EXPECT_EQ(get(machine("listener_identity.key")), "KEY1");
  EXPECT_EQ(mode(machine("listener_identity.key")), 0600u);
  EXPECT_EQ(get(user("listener_identity.key")), "KEY1");  // the per-user copy stays
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "[identity] " + user("listener_identity.key").string() +
                      " adopted as this machine's identity, copied to " +
                      machine("listener_identity.key").string() +
                      " so a service and a desktop copy share it");
  // Later calls find the machine copy and adopt nothing.
  put(user("listener_identity.key"), "KEY2");
  // The per-user file now differs, yet the machine copy wins and keeps KEY1. Copying again would
  // silently change the identity of the machine.
  EXPECT_EQ(*Path("listener_identity.key"), machine("listener_identity.key").string());
  EXPECT_EQ(get(machine("listener_identity.key")), "KEY1");
  EXPECT_TRUE(lines().empty());
}

TEST_F(StateDirTest, AMachineFolderThatCannotBeCreatedFallsBackToTheUserFolder) {
  useMachineFolder();  // its parent does not exist: only one level is created
  auto p = Path("a.json");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, user("a.json").string());
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  // The failure is logged once with its cause, while the caller still gets a usable per-user path.
  EXPECT_EQ(l[0], "[identity] creating " + (root_ / "pd" / "zarvane").string() +
                      ": no such file or directory");
}

TEST_F(StateDirTest, AnUnreadableMachineFileIsNeverReplacedByANewIdentity) {
  fs::create_directories(machine(""));
  put(machine("k.key"), "MACHINE");
  internal::Probes probes = internal::defaultProbes();
  // Starting from the default probes keeps the real folder check and fails just the read check,
  // which then holds for a file that does exist.
  probes.fileReadable = [](const std::string&) { return false; };
  const std::string m = (root_ / "pd" / "zarvane").string();

  // Without a per-user copy: the machine path, so that the caller's read fails.
  EXPECT_EQ(internal::resolveMachineIdentity(m, "k.key", user("k.key"), true, probes),
            machine("k.key").string());
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("NOT minting a new identity, which would make this a second device"),
            std::string::npos);

  // With a per-user copy: the caller uses that one.
  put(user("k.key"), "USER");
  // The empty text tells the caller to take the per-user path.
  EXPECT_EQ(internal::resolveMachineIdentity(m, "k.key", user("k.key"), true, probes), "");
  l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("using the per-user copy at " + user("k.key").string()), std::string::npos);
  // Neither outcome may write to the unreadable file, as it may hold the identity other devices
  // know.
  EXPECT_EQ(get(machine("k.key")), "MACHINE");
}

TEST_F(StateDirTest, CopyNewRefusesAnExistingTarget) {
  put(root_ / "src", "NEW");
  put(root_ / "dst", "OLD");
  // The target comes first and the source second.
  auto st = internal::copyNew((root_ / "dst").string(), (root_ / "src").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, Errc::kExists);
  EXPECT_EQ(get(root_ / "dst"), "OLD");
}

TEST_F(StateDirTest, AShadowedIdentityIsReportedOncePerUserFile) {
  ::setenv("HALVIK_STATE_DIR", (root_ / "state").c_str(), 1);
  put(root_ / "state" / "same.key", "A");
  put(user("same.key"), "A");
  EXPECT_TRUE(IdentityKeyPath("same.key").ok());
  EXPECT_TRUE(lines().empty());  // equal bytes: no warning

  // A second file name is used because the warning is counted per per-user file.
  put(root_ / "state" / "diff.key", "A");
  put(user("diff.key"), "B");
  EXPECT_EQ(*IdentityKeyPath("diff.key"), (root_ / "state" / "diff.key").string());
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[identity] this machine is using " + (root_ / "state" / "diff.key").string() +
                      ", but a DIFFERENT older identity is still at " + user("diff.key").string() +
                      ".");
  EXPECT_EQ(l[1],
            "[identity] if peers that used to know this machine now refuse it, stop halvik, copy "
            "that file over this one, and start it again.");
  // The files still differ, so the silence that follows comes from the once-only rule and not from
  // equal bytes.
  EXPECT_TRUE(IdentityKeyPath("diff.key").ok());
  EXPECT_TRUE(lines().empty());
}

TEST(StateDirSDDL, ReadsExplicitAllowEntriesOnly) {
  struct Case {
    std::string_view sddl;
    std::vector<std::string> want;
  };
  // Accounts are expected in the order of their entries. In the second case BA is the owner, not
  // an entry, and is therefore absent.
  const Case cases[] = {
      {"", {}},
      {"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;S-1-5-21-1-2-3-1001)",
       {"SY", "S-1-5-21-1-2-3-1001"}},
      {"D:AI(A;OICIID;FA;;;BU)(A;;FA;;;AU)(D;;FA;;;WD)", {"AU"}},  // inherited and deny skipped
      {"D:(A;;FA;;)(A;;FA;;;)(;;FA;;;X)(OA;;FA;;;Y)", {}},         // short, empty SID, no type
      {"D:(A;OICI;FA;;;X)S:(AU;SA;FA;;;WD)", {"X"}},               // the system list is ignored
      {"D:(A;CI;FA;;;X", {}},                                      // unclosed entry
  };
  for (const auto& c : cases) EXPECT_EQ(explicitAllowSIDs(c.sddl), c.want) << c.sddl;
}

TEST(StateDirSDDL, MergesAccountsOnceWithFullAccess) {
  struct Case {
    std::string_view current, user, want;
  };
  // S-1-5-18 and S-1-5-32-544 are the long forms of SY and BA, so they must not add an entry. In
  // the last case S-1-5-21-7 occurs twice, once with 0x1200a9, and comes out once with FA; the
  // inherited BU entry is dropped.
  const Case cases[] = {
      {"", "", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"", "S-1-5-21-9", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-9)"},
      {"", "S-1-5-18", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},  // a service as SYSTEM
      {"D:AI(A;OICI;0x1200a9;;;S-1-5-21-7)(A;OICIID;FA;;;BU)(A;;FA;;;S-1-5-32-544)"
       "(A;;FA;;;S-1-5-21-7)",
       "S-1-5-21-9",
       "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-7)(A;OICI;FA;;;S-1-5-21-9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mergedStateDirSDDL(c.current, c.user), c.want);
  EXPECT_EQ(currentUserSID(), "S-1-22-1-" + std::to_string(::getuid()));
}

}  // namespace
}  // namespace zv::statedir
