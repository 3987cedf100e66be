// A writer killed at any point of a save leaves the previous or the next allowlist on disk,
// never a torn, empty or missing one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "client/access/allowlist_file.h"
#include "client/access/auth_manager.h"

namespace zv::access {
namespace {

namespace fs = std::filesystem;

// Body of the child process: saves without pause until it is killed. It must not return, or the
// child would go on to run the test's own checks.
[[noreturn]] void writeForever(const std::string& path) {
  AuthManager::Options o;
  o.path = path;
  o.log = [](std::string_view) {};
  AuthManager m(std::move(o));
  for (long i = 0;; ++i) {
    // Fifty ids in rotation keep the file small however long the loop runs.
    std::string id = "extra-" + std::to_string(i % 50);
    m.EnsureCapability(id, "device " + std::to_string(i), kChat, Requester::kOwner);
    m.NoteVisit("base-1", "Linux", "192.0.2." + std::to_string(i % 250));
    if (i % 3 == 0) (void)m.RevokeUser(id);
  }
}

TEST(AllowlistCrash, KillingTheWriterNeverLeavesATornOrEmptyFile) {
  fs::path dir = fs::path(::testing::TempDir()) / ("allowlist-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "authorized-users.json").string();
  std::vector<AuthUser> base(3);
  // The writer removes only "extra-" ids, so whichever version survives a kill must hold all three
  // of these.
  for (int i = 0; i < 3; ++i) base[i].userId = "base-" + std::to_string(i);
  { std::ofstream(path) << encodeAllowlist(base); }

  // The fixed seed repeats the same delays of 0 to 30 ms, though where a kill lands still depends
  // on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 30000);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writeForever(path);
    ::usleep(useconds_t(delayUs(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by signal shows that the writer was still at work and had not ended by itself.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "round " << round << ": the allowlist is gone";
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto users = decodeAllowlist(bytes.str());
    // An empty or cut-off file fails to parse here; entries lost from valid JSON show up in the
    // count below.
    ASSERT_TRUE(users) << "round " << round << ": " << users.error().text;
    int baseSeen = 0;
    for (const auto& u : *users) baseSeen += u.userId.starts_with("base-");
    EXPECT_EQ(baseSeen, 3) << "round " << round;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::access
