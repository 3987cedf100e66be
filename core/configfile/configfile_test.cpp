/*
 * Exercises writing, reading and sweeping on a real file system: a test works in its own fresh
 * folder under /tmp, calls a function by path, then reads back bytes, permission bits and folder
 * entries with the fixture's helpers. Failures are provoked for real, with a regular file where a
 * folder is needed, a folder where the target should go, a lowered file-size limit or a killed
 * child process. Several tests also look for leftover temporary files, which a correct target
 * alone would not reveal.
 */
#include "core/configfile/configfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace zv::configfile {
namespace {

namespace fs = std::filesystem;
using fs::perms;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array; dir_ copies
    // the result before the array goes out of scope.
    char tmpl[] = "/tmp/zv-configfile-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as an empty string.
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
  // check too.
  static unsigned mode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Names in dir other than the expected ones: leftover temporary files.
  std::vector<std::string> strays(const fs::path& dir, std::string_view keep) const {
    // Looks at one level only, and counts folders as well as files.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(ConfigFileTest, CreatesTheFolderChainAndSetsThePermissions) {
  ::umask(022);
  // The umask is fixed at 022 so that the folder modes expected below do not depend on the shell
  // that runs the test.
  const fs::path target = dir_ / "a" / "b" / "chat-history.json";
  ASSERT_TRUE(Write(target, "{\"v\":1}", perms(0600)).ok());
  EXPECT_EQ(get(target), "{\"v\":1}");
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(mode(dir_ / "a"), 0755u);
  EXPECT_EQ(mode(dir_ / "a" / "b"), 0755u);

  ASSERT_TRUE(Write(target, "{}", perms(0644)).ok());  // replaces, with the new bits
  EXPECT_EQ(get(target), "{}");
  EXPECT_EQ(mode(target), 0644u);
  EXPECT_TRUE(strays(dir_ / "a" / "b", "chat-history.json").empty());
}

TEST_F(ConfigFileTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(Write(target, "OLD", perms(0600)).ok());

  // Target's folder is a regular file.
  auto st = Write(target / "x.json", "NEW", perms(0600));
  // The folder chain ends in state.json, a regular file, so this fails at the first step, before
  // there is a temporary file.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "create " + target.string() + ": not a directory");

  // The rename cannot replace a non-empty folder.
  fs::create_directories(dir_ / "busy" / "inner");
  st = Write(dir_ / "busy", "NEW", perms(0600));
  ASSERT_FALSE(st.ok());
  // Only the start is compared, because the rest is the system's reason. The temporary file was
  // already complete here, so the stray check at the end covers its removal.
  EXPECT_EQ(st.error().text.rfind("rename onto " + (dir_ / "busy").string() + ": ", 0), 0u)
      << st.error().text;

  // The write itself fails: the file-size limit is below the content's length.
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the limit raises SIGXFSZ, which would kill the test process by default; when it is
  // ignored, the write call fails with an error instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, to 4 bytes against the 11 of "NEW CONTENT". Keeping the hard limit
  // lets the process raise the soft one again.
  struct rlimit small = {4, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  st = Write(target, "NEW CONTENT", perms(0600));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The limit and the handler are process-wide, so they are restored before this assertion, which
  // may leave the test early.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text.rfind("write " + dir_.string() + "/.state.json.", 0), 0u)
      << st.error().text;
  EXPECT_NE(st.error().text.find(": file too large"), std::string::npos) << st.error().text;

  EXPECT_EQ(get(target), "OLD");
  auto left = strays(dir_, "state.json");
  // The folder made for the rename case is expected; whatever else remains was left by one of the
  // three failed writes.
  std::erase(left, "busy");
  EXPECT_TRUE(left.empty()) << left[0];
}

TEST_F(ConfigFileTest, ConcurrentWritesToOnePathAllCompleteWhole) {
  const fs::path target = dir_ / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Length and letter both follow from t, so a mix of two bodies or a shortened one cannot
      // pass for a whole one.
      const std::string body(1000 + t * 100, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(Write(target, body, perms(0600)).ok());
    });
  }
  for (auto& th : threads) th.join();
  const std::string got = get(target);
  // Must stop the test on an empty file: the first byte would then give a negative t and an
  // impossible string length below.
  ASSERT_FALSE(got.empty());
  // Any thread may have written last, so the winner is worked out from the first byte: 'd' gives t
  // = 3 and an expected length of 1300.
  const int t = got[0] - 'a';
  EXPECT_EQ(got, std::string(1000 + t * 100, got[0]));
  EXPECT_TRUE(strays(dir_, "shared.json").empty());
}

// A writer killed at a random moment, again and again: the target always holds one complete
// version, never a mix or a truncated one, with or without the flushes.
TEST_F(ConfigFileTest, AKilledWriterNeverLeavesATornTarget) {
  // Different letters and lengths make a torn file visible: it would hold both letters or have
  // neither length.
  const std::string a(300'000, 'a'), b(200'000, 'b');
  std::mt19937 rng(42);
  for (const auto durability : {Durability::kFlush, Durability::kNoFlush}) {
    // A separate name per mode, so that the second mode also starts without a target.
    const fs::path target = dir_ / (durability == Durability::kFlush ? "torn.json" : "quick.json");
    for (int round = 0; round < 30; ++round) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child loops until it is killed and so never returns into the test framework.
        for (int i = 0;; ++i) (void)Write(target, i % 2 ? a : b, perms(0600), durability);
      }
      ::usleep(rng() % 4000);
      ::kill(pid, SIGKILL);
      // Waiting makes sure that the child is gone before the target is read, and leaves no zombie
      // behind.
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!fs::exists(target)) continue;  // killed before the first rename
      const std::string got = get(target);
      ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
    }
  }
}

TEST_F(ConfigFileTest, ReadGivesTheWholeFileOrSaysWhyNot) {
  const fs::path p = dir_ / "zarvane-chatout.json";
  EXPECT_EQ(Read(p, 100).error().kind, Errc::kNotFound);
  const std::string big(200 * 1024, 'x');  // more than one read's buffer
  ASSERT_TRUE(Write(p, big, perms(0600)).ok());
  // The limit is inclusive: 204800 bytes pass with a limit of 204800 and fail with 204799.
  EXPECT_EQ(Read(p, big.size()).value(), big);
  EXPECT_EQ(Read(p, big.size() - 1).error().kind, Errc::kTooLarge);
}

TEST_F(ConfigFileTest, KeepDamagedCopyPutsTheBytesBesideTheFile) {
  const std::string p = (dir_ / "chat-history.json").string();
  // The original file is never created here: the copy is made from the bytes passed in, and the
  // time is an argument, so its name is predictable.
  auto copy = KeepDamagedCopy(p, "{broken", 1700000000);
  ASSERT_TRUE(copy.ok()) << copy.error().text;
  EXPECT_EQ(*copy, p + ".damaged-1700000000");
  EXPECT_EQ(get(*copy), "{broken");
  EXPECT_EQ(mode(*copy), 0600u);
}

TEST_F(ConfigFileTest, WriteLoggedReportsAFailureToTheHookAndStandardError) {
  std::vector<std::string> lines;
  const LogHook log = [&](std::string_view l) { lines.emplace_back(l); };
  // A regular file used as the parent folder makes the save fail at its first step.
  std::ofstream(dir_ / "file") << "x";
  ::testing::internal::CaptureStderr();
  auto failed =
      WriteLogged("the saved conversation", dir_ / "file" / "h.json", "{}", perms(0600), log);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string cause = "create " + (dir_ / "file").string() + ": not a directory";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[config] could not save the saved conversation: " + cause);
  EXPECT_EQ(err, "halvik: could not save the saved conversation (" + cause + ")\n");
  ASSERT_FALSE(failed);
  // The returned error is the bare cause, without the wording added for the log and standard
  // error.
  EXPECT_EQ(failed.error().text, cause);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(WriteLogged("the saved conversation", dir_ / "ok.json", "{}", perms(0600), log));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace zv::configfile

namespace zv::configfile {
namespace {

TEST_F(ConfigFileTest, WriteNewMakesAFileOnceAndNeverReplacesOne) {
  const fs::path key = dir_ / "keys" / "listener_identity.key";
  ASSERT_TRUE(WriteNew(key, "first", perms(0600)).ok());
  EXPECT_EQ(get(key), "first");
  EXPECT_EQ(mode(key), 0600u);
  auto again = WriteNew(key, "second", perms(0600));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Errc::kExists);
  EXPECT_EQ(get(key), "first");
  // Covers both calls: neither the successful one nor the refused one may leave its temporary
  // file.
  EXPECT_TRUE(strays(dir_ / "keys", "listener_identity.key").empty());
}

TEST_F(ConfigFileTest, SweepRemovesOnlyLeftTemporaryFiles) {
  // Only the first two names have the leading dot and an all-digit ending. ".hidden" has no
  // number, ".x.json.12a" ends in a letter and "a.json.123" lacks the dot.
  for (const char* name : {".authorized-users.json.123456", ".listener_identity.key.9",
                           "authorized-users.json", ".hidden", ".x.json.12a", "a.json.123"}) {
    std::ofstream(dir_ / name) << "x";
  }
  // The name fits the pattern, but a folder must be left alone.
  fs::create_directories(dir_ / ".folder.77");
  auto removed = SweepTemporaries(dir_);
  // Sorted because a folder listing comes in no fixed order.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".authorized-users.json.123456",
                                               ".listener_identity.key.9"}));
  EXPECT_TRUE(fs::exists(dir_ / ".x.json.12a"));
  EXPECT_TRUE(fs::exists(dir_ / ".folder.77"));
  EXPECT_TRUE(fs::exists(dir_ / "a.json.123"));
}

}  // namespace
}  // namespace zv::configfile
