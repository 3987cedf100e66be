/*
 * Checks AuthManager against real files in a scratch folder and a clock moved by hand. m() builds
 * the manager on first use, so a test can first put a file or folder at path_ and have the
 * constructor meet it; resetting m_ makes the next m() a restart over whatever is on disk. The
 * tests compare the manager's answers with the bytes in the file and the collected log lines.
 */
#include "client/access/auth_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/access/allowlist_file.h"
#include "client/access/decisions.h"
#include "tests/support/files.h"

namespace zv::access {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::int64_t kManagerStart = 1'800'000'000;
const std::string kManagerToken = "mfrggzdfmztwq2lknnwg23tpobyxe43u";

class AuthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "authorized-users.json").string(); }

  std::unique_ptr<AuthManager> open() {
    AuthManager::Options o;
    o.path = path_;
    o.clock = &clock_;
    o.log = [this](std::string_view line) { logs_.emplace_back(line); };
    return std::make_unique<AuthManager>(std::move(o));
  }
  AuthManager& m() {
    if (!m_) m_ = open();
    return *m_;
  }
  // Lists a user by the owner's hand, as the local API would.
  void list(const std::string& id, std::int64_t expires = 0) {
    // The result is dropped, so list() can also be used where the save is refused and the user is
    // not added.
    m().EnsureCapability(id, "label-" + id, kChat, Requester::kOwner);
    if (expires) {
      ASSERT_TRUE(m().SetUserExpiry(id, expires));
    }
  }
  std::int64_t now() const { return unixSeconds(clock_.now()); }

  test::ScratchDir scratch_{"access"};
  const fs::path dir_ = scratch_.path();
  std::string path_;
  // Declared, like logs_, before m_, so both outlive the manager that refers to them.
  ManualClock clock_{fromUnixSeconds(kManagerStart)};
  std::vector<std::string> logs_;
  std::unique_ptr<AuthManager> m_;
};

TEST_F(AuthManagerTest, SessionsEndAtTheEarlierOfUntilAndFifteenMinutes) {
  struct Case {
    std::string conn;
    WallTime until;
    seconds lasts;
  } cases[] = {{"connA", clock_.now() + minutes(1), minutes(1)},
               {"connB", clock_.now() + hours(2), seconds(900)},
               {"connC", WallTime{}, seconds(900)}};
  for (auto& c : cases) m().grantSession(c.conn, "user-" + c.conn, "", c.until);
  for (auto& c : cases) {
    // The exact end still counts as live, one second more does not: connA answers at 60 s and no
    // longer at 61 s.
    clock_.set(fromUnixSeconds(kManagerStart) + c.lasts);
    EXPECT_EQ(m().UserIDForConn(c.conn), "user-" + c.conn) << c.conn;
    clock_.advance(seconds(1));
    // An expired session identifies nobody: the connection is only itself now.
    EXPECT_EQ(m().UserIDForConn(c.conn), c.conn) << c.conn;
    EXPECT_EQ(m().LabelForConn(c.conn), "") << c.conn;
    // Each round is measured from the same start. Turning the clock back works because these
    // look-ups leave expired sessions in the map.
    clock_.set(fromUnixSeconds(kManagerStart));
  }
}

TEST_F(AuthManagerTest, ConnectionLookUps) {
  m().grantSession("conn1", "12D3KooWuserAAAAAAAAAA", "", WallTime{});
  m().grantSession("conn2", "12D3KooWuserAAAAAAAAAA", "laptop", WallTime{});
  EXPECT_EQ(m().LabelForConn("conn1"), "\u2026AAAAAAAAAA");
  EXPECT_EQ(m().LabelForConn("conn2"), "laptop");
  EXPECT_EQ(m().LabelForConn("other"), "");
  EXPECT_EQ(m().UserIDForConn("other"), "other");
  EXPECT_EQ(m().ConnsForUser("12D3KooWuserAAAAAAAAAA"),
            (std::vector<std::string>{"conn1", "conn2"}));
  EXPECT_TRUE(m().ConnsForUser("").empty());
}

TEST_F(AuthManagerTest, ConnAllowedAfterASessionExpires) {
  list("listedPeer");
  // Both sessions name a user who is not listed; what sets them apart is that one connection's own
  // peer id is in the allowlist.
  m().grantSession("listedPeer", "someUser", "", WallTime{});
  m().grantSession("strangerPeer", "someUser", "", WallTime{});
  EXPECT_TRUE(m().connAllowed("strangerPeer"));
  clock_.advance(seconds(901));
  EXPECT_FALSE(m().connAllowed("strangerPeer"));
  EXPECT_TRUE(m().connAllowed("listedPeer"));  // its own id is listed
  EXPECT_TRUE(m().ConnsForUser("someUser").empty());

  list("lapsedPeer", now() - 1);
  EXPECT_FALSE(m().connAllowed("lapsedPeer"));
  EXPECT_EQ(m().UserGrant("lapsedPeer", kChat), (AuthGrant{"deny", 0}));
  EXPECT_EQ(m().UserGrant("nobody", kChat), (AuthGrant{"deny", 0}));
}

TEST_F(AuthManagerTest, SavesSortedOwnerOnlyAndLoadsItBack) {
  for (auto id : {"ccc", "aaa", "bbb"}) list(id);
  // An "until" grant lasts an hour: the clock stands still in this test, so the reloaded grant
  // ends at now() + 3600.
  ASSERT_TRUE(m().SetUserGrant("bbb", kProxy, "until"));
  auto bytes = test::slurp(path_);
  EXPECT_LT(bytes.find("\"aaa\""), bytes.find("\"bbb\""));
  EXPECT_LT(bytes.find("\"bbb\""), bytes.find("\"ccc\""));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto again = open();
  EXPECT_EQ(again->AuthorizedUsers(), m().AuthorizedUsers());
  EXPECT_EQ(again->UserGrant("bbb", kProxy), (AuthGrant{"until", now() + 3600}));
}

TEST_F(AuthManagerTest, ADamagedAllowlistIsCopiedAsideOnceAndTheListGoesOnEmpty) {
  // Well-formed JSON, but a text where a count belongs is enough to make the whole file count as
  // damaged.
  const std::string damaged = R"([{"user_id": "aaa", "visits": "many"}])";
  auto copies = [&] {
    std::vector<fs::path> found;
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("authorized-users.json.damaged-")) {
        found.push_back(e.path());
      }
    }
    return found;
  };
  // Two starts over the same damaged bytes (a minute apart) keep one copy.
  for (int start = 0; start < 2; ++start) {
    test::writeFile(path_, damaged);
    m_.reset();
    EXPECT_FALSE(m().allowlistDamaged());
    EXPECT_TRUE(m().AuthorizedUsers().empty());
    // The second start runs 60 s later and would give a new copy another name; finding one file
    // shows that the bytes were matched with the first copy.
    ASSERT_EQ(copies().size(), 1u) << "start " << start;
    EXPECT_EQ(test::slurp(copies()[0]), damaged);
    EXPECT_EQ(fs::status(copies()[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    clock_.advance(minutes(1));
  }
  ASSERT_GE(logs_.size(), 2u);
  EXPECT_NE(logs_[0].find("is damaged"), std::string::npos) << logs_[0];
  EXPECT_NE(logs_[1].find("(kept there before)"), std::string::npos) << logs_[1];

  // Changes save normally over the damaged file.
  list("bbb");
  auto users = decodeAllowlist(test::slurp(path_));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].userId, "bbb");

  // Other damaged bytes get a copy of their own.
  clock_.advance(minutes(1));
  test::writeFile(path_, "[{");
  m_.reset();
  EXPECT_FALSE(m().allowlistDamaged());
  EXPECT_EQ(copies().size(), 2u);
}

TEST_F(AuthManagerTest, ADamagedAllowlistThatCannotBeCopiedIsNeverOverwritten) {
  const std::string damaged = "[{";
  test::writeFile(path_, damaged);
  // The copy cannot be written: a folder holds its name.
  fs::create_directory(path_ + ".damaged-" + std::to_string(kManagerStart));
  EXPECT_TRUE(m().allowlistDamaged());
  // A change that cannot reach the file is not made at all.
  EXPECT_FALSE(m().EnsureCapability("bbb", "", kChat, Requester::kOwner));
  // A second refused change, so that the single log line counted below means something.
  EXPECT_FALSE(m().EnsureCapability("ccc", "", kChat, Requester::kOwner));
  EXPECT_TRUE(m().AuthorizedUsers().empty());
  EXPECT_EQ(test::slurp(path_), damaged);
  EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                          [](auto& l) { return l.starts_with("[auth] not saving"); }),
            1);  // told once, not on every change

  EXPECT_TRUE(m().ReplaceDamagedAllowlist());
  EXPECT_FALSE(m().allowlistDamaged());
  list("bbb");
  auto users = decodeAllowlist(test::slurp(path_));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_FALSE(m().ReplaceDamagedAllowlist());
}

TEST_F(AuthManagerTest, AnUnreadableAllowlistIsNotReplacedEither) {
  fs::create_directory(path_);  // exists, but cannot be read as a file
  // Reading a folder fails with an error other than not-found, which sets the damaged state; a
  // missing file does not.
  EXPECT_TRUE(m().allowlistDamaged());
  list("aaa");
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(AuthManagerTest, AMissingAllowlistStartsEmptyAndIsWrittenOnTheFirstChange) {
  EXPECT_FALSE(m().allowlistDamaged());
  EXPECT_FALSE(fs::exists(path_));
  list("aaa");
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(AuthManagerTest, ConcurrentChangesLeaveTheNewestSnapshotOnDisk) {
  m();  // made before the threads share it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) list("user-" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // Each thread changes the list in memory before it saves, and the last save to run takes its
  // snapshot after every change, so the file holds all 8 x 25 = 200 users.
  auto users = decodeAllowlist(test::slurp(path_));
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 200u);
  EXPECT_EQ(*users, m().AuthorizedUsers());
}

TEST_F(AuthManagerTest, FileScopes) {
  list("aaa");
  list("old", now() - 10);
  EXPECT_EQ(m().UserFileScope("aaa"), (FileScope{"", "read"}));
  // A blank root is trimmed to none, and the file then leaves the root out.
  EXPECT_TRUE(m().SetUserFileScope("aaa", "  ", "upload"));
  EXPECT_EQ(m().UserFileScope("aaa"), (FileScope{"", "upload"}));
  EXPECT_NE(test::slurp(path_).find("\"scope\": {\n      \"write\": \"upload\"\n    }"),
            std::string::npos)
      << test::slurp(path_);
  // An expired user's scope can still be stored, but the look-up answers with the default scope.
  EXPECT_TRUE(m().SetUserFileScope("old", "/srv", "full"));
  EXPECT_EQ(m().UserFileScope("old"), (FileScope{"", "read"}));
  EXPECT_FALSE(m().SetUserFileScope("nobody", "/srv", "full"));
  EXPECT_EQ(userFileScopeOf(nullptr, "aaa"), (FileScope{"", "read"}));
}

TEST_F(AuthManagerTest, VisitsAlwaysSaveAndSeenSavesAtMostEachMinute) {
  list("aaa");
  m().NoteVisit("aaa", "", "192.0.2.7");
  // An empty kind or address leaves the stored one alone: after both visits the entry has the kind
  // from the second and the address from the first.
  m().NoteVisit("aaa", "Linux", "");
  auto u = m().AuthorizedUsers()[0];
  EXPECT_EQ(u.visits, 2);
  EXPECT_EQ(u.kind, "Linux");
  EXPECT_EQ(u.lastIp, "192.0.2.7");
  EXPECT_EQ(u.lastSeen, now());

  // The manager does not reread the file here, so the junk does no harm and shows whether a save
  // happened.
  test::writeFile(path_, "sentinel");  // any save replaces this
  clock_.advance(seconds(30));
  m().NoteSeen("aaa", "192.0.2.8");
  EXPECT_EQ(test::slurp(path_), "sentinel");
  EXPECT_EQ(m().AuthorizedUsers()[0].lastIp, "192.0.2.8");
  clock_.advance(seconds(60));
  // Now 90 s after the last save and 60 s after the last sighting, so this one is written.
  m().NoteSeen("aaa", "");
  EXPECT_NE(test::slurp(path_), "sentinel");
  test::writeFile(path_, "sentinel");
  m().NoteVisit("aaa", "", "");
  EXPECT_NE(test::slurp(path_), "sentinel");
  // A visit by an unlisted user adds no entry.
  m().NoteVisit("nobody", "Linux", "1.2.3.4");
  EXPECT_EQ(m().AuthorizedUsers().size(), 1u);
}

}  // namespace
}  // namespace zv::access
