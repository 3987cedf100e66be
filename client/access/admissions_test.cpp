/*
 * Drives an AuthManager with a hand-moved clock and an allowlist file in a scratch folder,
 * checking who is admitted, with which grants and until when. Admissions go through admit(), which
 * calls authorizeUserUntil and, when that answers kAskOwner, plays the owner by passing a preset
 * Approval to admitApproved. The fixture records log lines, hook calls and owner prompts, so a
 * test can check side effects as well as answers. Users, wrong-code counts and time build up
 * within one test, so the order of its steps matters. The last two suites need no manager: one
 * feeds hand-built requests to authorizeCapability, the other checks the nonce generator.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "client/access/allowlist_file.h"
#include "client/access/allowlist_store.h"
#include "client/access/auth_manager.h"
#include "client/access/decisions.h"
#include "tests/support/files.h"

namespace zv::access {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// Unix seconds at which the manual clock starts. A fixed start lets expiries be compared exactly,
// whatever the time on the machine.
constexpr std::int64_t kStart = 1'800'000'000;
const std::string kToken = "mfrggzdfmztwq2lknnwg23tpobyxe43u";

// gtest builds a new fixture for each test, so the clock, the recorders and the owner's answer
// start afresh and nothing in them carries over to the next test.
class AdmissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AuthManager::Options o;
    o.path = (dir_ / "authorized-users.json").string();
    o.clock = &clock_;
    // The line arrives as a view, so it is copied into a string that is still valid when the test
    // reads it.
    o.log = [this](std::string_view line) { logs_.emplace_back(line); };
    m_ = std::make_unique<AuthManager>(std::move(o));
    m_->SetAuthorizedHook(
        [this](const std::string& id, WallTime until) { authorized_.emplace_back(id, until); });
  }

  std::int64_t now() const { return unixSeconds(clock_.now()); }
  // Issues an invite and returns its key, which admit() later presents as the code. The folder is
  // passed with spaces around it on purpose: it must read back as "/srv/share", which shows that
  // the manager trims it.
  std::string invite(std::map<std::string, std::string> grants, seconds valid) {
    auto r = m_->IssueInvite(kToken, valid, grants, "app", " /srv/share ", "upload");
    EXPECT_TRUE(r);
    return r->invite.key;
  }
  // One admission; when it goes to the owner (there is one, see approveWith, and mayAsk),
  // the owner gives its answer.
  Admission admit(const std::string& id, const std::string& code = "", bool mayAsk = true) {
    const std::string label = "label-" + id;
    // With no answer preset, the manager is told that nobody can be asked, so it should not answer
    // kAskOwner and owner_ is not read while empty.
    auto a = m_->authorizeUserUntil(id, label, code, mayAsk && owner_.has_value());
    if (a.reason != kAskOwner) return a;
    // Recorded before the answer is applied, so asked_ lists a prompt whether the owner allows or
    // refuses.
    asked_.push_back(id);
    return m_->admitApproved(id, label, *owner_);
  }
  // The answer stays in force for later admit() calls until another one replaces it.
  void approveWith(Approval a) { owner_ = a; }
  // Flattens the effective grants into one string, so a single comparison covers all seven
  // capabilities and their order. The space after each pair, the last included, is part of the
  // expected text. An id that is not listed gives an empty string.
  std::string modes(const std::string& id) {
    std::string out;
    for (const auto& u : m_->AuthorizedUsers()) {
      if (u.userId != id) continue;
      for (auto& [cap, g] : u.grantsOf()) out += std::string(cap) + "=" + g.mode + " ";
    }
    return out;
  }

  test::ScratchDir scratch_{"admissions"};
  // Initialised from scratch_, so it has to stay declared after it.
  const fs::path dir_ = scratch_.path();
  ManualClock clock_{fromUnixSeconds(kStart)};
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, WallTime>> authorized_;
  std::vector<std::string> asked_;
  // Empty means that nobody is there to ask, which is how each test begins.
  std::optional<Approval> owner_;
  // Declared last so that it is destroyed first: the manager was given a pointer to clock_ and
  // callbacks that append to logs_ and authorized_.
  std::unique_ptr<AuthManager> m_;
};

// A listed user is decided from the list alone, so a wrong code neither harms the admission nor
// costs an attempt. The entry's expiry comes back as the end of the admission, and the hook fires
// once.
TEST_F(AdmissionsTest, AListedUserIsAllowlistedWithoutLookingAtItsCode) {
  m_->EnsureCapability("dev", "", kChat, Requester::kOwner);
  ASSERT_TRUE(m_->SetUserExpiry("dev", now() + 100));
  auto a = admit("dev", "wrongwrongwrong1");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.reason, "allowlisted");
  EXPECT_EQ(a.until, fromUnixSeconds(now() + 100));
  ASSERT_EQ(authorized_.size(), 1u);
  // The wrong code was not counted: five more wrong codes still leave the guard open.
  for (int i = 0; i < 5; ++i) admit("stranger", "wrongwrongwrong" + std::to_string(i));
  // The guard judges six wrong codes and blocks from the seventh. The loop spent five, so this is
  // the sixth and still gets "denied"; had dev's wrong code counted, it would be the seventh and
  // blocked already.
  EXPECT_EQ(admit("stranger", "wrongwrongwrong9").reason, "denied");
  EXPECT_NE(admit("stranger", "wrongwrongwrong9").reason, "denied");
}

// Expiry is acted on when the user asks to come in: the entry leaves the list in memory, and the
// caller is then treated like anyone unlisted.
TEST_F(AdmissionsTest, AnExpiredEntryIsRemovedAndThenDeniedWithNobodyToAsk) {
  m_->EnsureCapability("dev", "", kChat, Requester::kOwner);
  ASSERT_TRUE(m_->SetUserExpiry("dev", now() - 86400));
  // Read after the last change that saves, so it is the baseline for showing that the removal
  // itself writes nothing.
  auto before = test::slurp(dir_ / "authorized-users.json");
  auto a = admit("dev");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.reason, "denied");
  EXPECT_TRUE(m_->AuthorizedUsers().empty());
  EXPECT_EQ(test::slurp(dir_ / "authorized-users.json"), before);  // reaches the file on next save
}

// The same grants are issued with three validities. Zero and a negative one both give an entry
// that does not expire, while 24 hours gives now + 86400.
TEST_F(AdmissionsTest, InvitesAdmitWithTheirLengthGrantsAndScope) {
  struct Case {
    seconds valid;
    std::int64_t wantExpires;  // relative to now; 0 = none
  } cases[] = {{seconds(0), 0}, {seconds(-5), 0}, {hours(24), 86400}};
  int n = 0;
  for (auto& c : cases) {
    std::string id = "dev" + std::to_string(n++);
    // "ASK" in capitals is not taken as "ask": shell comes out as deny, just like the capabilities
    // that the invite does not name.
    auto key = invite({{"files", "until"}, {"chat", "forever"}, {"shell", "ASK"}}, c.valid);
    auto a = admit(id, key);
    ASSERT_TRUE(a.ok) << a.reason;
    EXPECT_EQ(a.reason, "invited");
    auto u = m_->AuthorizedUsers().back();
    // "No expiry" has two forms: 0 seconds in the stored entry, and a default WallTime in the
    // admission.
    EXPECT_EQ(u.expires, c.wantExpires ? now() + c.wantExpires : 0);
    EXPECT_EQ(a.until, c.wantExpires ? fromUnixSeconds(now() + c.wantExpires) : WallTime{});
    EXPECT_EQ(modes(id),
              "files=until desktop=deny control=deny proxy=deny shell=deny "
              "chat=forever admin=deny ");
    // "until" lasts one hour from redemption whatever the invite's validity.
    EXPECT_EQ(m_->UserGrant(id, kFiles), (AuthGrant{"until", now() + 3600}));
    EXPECT_EQ(m_->UserFileScope(id), (FileScope{"/srv/share", "upload"}));
    EXPECT_EQ(u.label, "label-" + id);
  }
  // The session of an admission never outlives it and lasts at most 15 minutes.
  m_->grantSession("conn", "dev2", "", fromUnixSeconds(now() + 86400));
  // 901 seconds is one past the 15 minutes, so the session is over although its admission has most
  // of a day left. UserIDForConn then falls back to the connection's own name instead of "dev2".
  clock_.advance(seconds(901));
  EXPECT_EQ(m_->UserIDForConn("conn"), "conn");
}

TEST_F(AdmissionsTest, TheGuardBlocksEvenAValidCodeAndAGoodCodeResetsIt) {
  auto key = invite({{"chat", "forever"}}, seconds(0));
  // All six misses get the plain answer; the block first shows on the next attempt, whatever code
  // that one carries.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(admit("dev", "aaaaaaaaaaaaaaaa").reason, "denied");
  auto blocked = admit("dev", key);
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.reason, "too many wrong codes here; try again in 3 seconds");
  EXPECT_EQ(m_->OutstandingInvites().size(), 1u);  // the invite stays unspent
  // The figure in the message is an upper bound here: after two seconds the same key is accepted.
  clock_.advance(seconds(2));
  EXPECT_EQ(admit("dev", key).reason, "invited");
  ASSERT_TRUE(m_->RevokeUser("dev"));
  // Five misses and then a sixth that must still be judged. A single miss carried over from before
  // the good code would make that one the seventh.
  for (int i = 0; i < 5; ++i) admit("other", "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(admit("other", "aaaaaaaaaaaaaaaa").reason, "denied");  // counting started afresh
}

// A code that belongs to a real invite still costs an attempt when it is refused. Six refusals
// give the specific reason, and the seventh answer comes from the guard.
TEST_F(AdmissionsTest, InviteRefusalsCountAsWrongCodes) {
  // An invite with no grants still admits the first device, and that is enough to use it up for
  // the second.
  auto key = invite({}, seconds(0));
  ASSERT_TRUE(admit("first", key).ok);
  for (int i = 0; i < 6; ++i) {
    auto a = admit("second", key);
    EXPECT_EQ(a.reason, "that invite has already been used by another device");
  }
  EXPECT_NE(admit("second", key).reason.find("too many wrong codes"), std::string::npos);
}

// Each outcome uses a new id once somebody has been approved, because an approved device is listed
// and would be answered from the list next time without reaching the owner.
TEST_F(AdmissionsTest, OwnerApproval) {
  EXPECT_EQ(admit("dev").reason, "denied");  // nobody to ask
  approveWith({true, {}});
  // The caller's mayAsk=false outweighs an owner who would say yes, and the empty asked_ shows
  // that no prompt was made.
  EXPECT_EQ(admit("dev", "", /*mayAsk=*/false).reason, "denied");
  EXPECT_TRUE(asked_.empty());
  auto a = admit("dev", "bbbbbbbbbbbbbbbb");  // an unknown code falls back to the owner
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.reason, "approved");
  EXPECT_EQ(asked_, std::vector<std::string>{"dev"});
  // Approval opens chat and nothing else; the other six capabilities stay at deny until they are
  // granted.
  EXPECT_EQ(modes("dev"),
            "files=deny desktop=deny control=deny proxy=deny shell=deny "
            "chat=forever admin=deny ");
  approveWith({true, clock_.now() + hours(2)});
  auto b = admit("dev2");
  // The owner's end time reaches both the answer and the stored entry: two hours become now +
  // 7200.
  EXPECT_EQ(b.until, clock_.now() + hours(2));
  EXPECT_EQ(m_->AuthorizedUsers().back().expires, now() + 7200);
  approveWith({false, {}});
  EXPECT_EQ(admit("dev3").reason, "denied");
}

TEST_F(AdmissionsTest, AccountDevicesGetEverythingForever) {
  EXPECT_FALSE(m_->SetUserFileScope("dev", "/x", "full"));  // not listed: no effect
  m_->enrolAccountDevice("dev", "laptop");
  EXPECT_EQ(modes("dev"),
            "files=forever desktop=forever control=forever proxy=forever "
            "shell=forever chat=forever admin=forever ");
  // The scope tried before enrolment left nothing behind: the device gets an empty root with
  // "read", not "/x" with "full".
  EXPECT_EQ(m_->UserFileScope("dev"), (FileScope{"", "read"}));
  EXPECT_EQ(m_->AuthorizedUsers()[0].expires, 0);
}

// EnsureCapability answers whether the capability is in force afterwards, not whether anything
// changed. Who asks matters in one case: a stored "deny" stops a peer but not the owner.
TEST_F(AdmissionsTest, EnsureCapability) {
  // A user without an id is refused and not listed, so index 0 below is the user added next.
  EXPECT_FALSE(m_->EnsureCapability("", "x", kChat, Requester::kPeer));
  // A new user is listed with the label and the one capability.
  EXPECT_TRUE(m_->EnsureCapability("new", "Anna's PC", kFiles, Requester::kPeer));
  EXPECT_EQ(m_->AuthorizedUsers()[0].label, "Anna's PC");
  // Only files was asked for, yet chat is forever too: it is derived, not stored, as the size of
  // grants shows.
  EXPECT_EQ(modes("new"),
            "files=forever desktop=deny control=deny proxy=deny shell=deny "
            "chat=forever admin=deny ");
  EXPECT_EQ(m_->AuthorizedUsers()[0].grants.size(), 1u);  // the rest still from the legacy base

  // "ask" is not a refusal, so the peer's own action may raise it to "forever".
  ASSERT_TRUE(m_->SetUserGrant("new", kChat, "ask"));
  EXPECT_TRUE(m_->EnsureCapability("new", "", kChat, Requester::kPeer));
  EXPECT_EQ(m_->UserGrant("new", kChat).mode, "forever");

  // The owner's refusal holds against the peer's own action, and the owner may lift it.
  ASSERT_TRUE(m_->SetUserGrant("new", kChat, "deny"));
  EXPECT_FALSE(m_->EnsureCapability("new", "", kChat, Requester::kPeer));
  EXPECT_EQ(m_->UserGrant("new", kChat).mode, "deny");
  EXPECT_EQ(logs_.back(),
            "[auth] new asked for chat, which this machine's owner refused; keeping "
            "the refusal");
  EXPECT_TRUE(m_->EnsureCapability("new", "", kChat, Requester::kOwner));
  EXPECT_EQ(m_->UserGrant("new", kChat).mode, "forever");

  // An "until" grant that ran out is renewed as "forever"; one in force is left alone.
  ASSERT_TRUE(m_->SetUserGrant("new", kShell, "until"));
  EXPECT_TRUE(m_->EnsureCapability("new", "", kShell, Requester::kPeer));
  EXPECT_EQ(m_->UserGrant("new", kShell).mode, "until");
  // The grant ends at its start plus 3600, so this lands exactly on its end. That already counts
  // as run out: a grant is in force only while its end is later than now.
  clock_.advance(seconds(3600));
  EXPECT_TRUE(m_->EnsureCapability("new", "", kShell, Requester::kPeer));
  EXPECT_EQ(m_->UserGrant("new", kShell).mode, "forever");
}

// Setting one grant also stores the other six as they stand at that moment, including those that
// came from the legacy flags. After that the stored grants decide.
TEST_F(AdmissionsTest, SetUserGrantMakesAllSevenExplicit) {
  m_->EnsureCapability("dev", "", kChat, Requester::kOwner);
  // The control flag brings desktop with it, which is why both read as forever below.
  ASSERT_TRUE(m_->SetUserControl("dev", true));
  EXPECT_TRUE(m_->SetUserGrant("dev", kProxy, "until"));
  auto u = m_->AuthorizedUsers()[0];
  EXPECT_EQ(u.grants.size(), 7u);
  EXPECT_EQ(modes("dev"),
            "files=deny desktop=forever control=forever proxy=until shell=deny "
            "chat=forever admin=deny ");
  EXPECT_EQ(u.grants.at("proxy").until, now() + 3600);
  // From now on the legacy flags change no decision.
  ASSERT_TRUE(m_->SetUserControl("dev", false));
  // Flag and grant now differ: UserControlAllowed reports the flag, which is false, while
  // UserGrant reports the stored grant, which is still forever.
  EXPECT_EQ(m_->UserGrant("dev", kControl).mode, "forever");
  EXPECT_FALSE(m_->UserControlAllowed("dev"));
  EXPECT_FALSE(m_->SetUserGrant("nobody", kProxy, "forever"));
}

TEST_F(AdmissionsTest, LegacyFlagsAndTheirReads) {
  m_->EnsureCapability("dev", "", kChat, Requester::kOwner);
  // A files flag that was never set reads as allowed, and it takes an explicit false to turn it
  // off. This is the flag and not the grant, which can be deny for a user set up the same way.
  EXPECT_TRUE(m_->UserFilesAllowed("dev"));
  EXPECT_TRUE(m_->SetUserFiles("dev", false));
  EXPECT_FALSE(m_->UserFilesAllowed("dev"));
  EXPECT_TRUE(m_->SetUserControl("dev", true));
  EXPECT_TRUE(m_->UserDesktopAllowed("dev"));
  // Desktop follows control while it has no value of its own; an explicit false wins even though
  // control stays on.
  EXPECT_TRUE(m_->SetUserDesktop("dev", false));
  EXPECT_FALSE(m_->UserDesktopAllowed("dev"));
  EXPECT_TRUE(m_->SetUserProxy("dev", true) && m_->SetUserShell("dev", true));
  EXPECT_TRUE(m_->UserProxyAllowed("dev") && m_->UserShellAllowed("dev"));
  // An expiry equal to now is already over, so the proxy flag allows nothing any more although it
  // is still set.
  ASSERT_TRUE(m_->SetUserExpiry("dev", now()));
  EXPECT_FALSE(m_->UserProxyAllowed("dev"));
  EXPECT_FALSE(m_->SetUserShell("nobody", true));
}

TEST_F(AdmissionsTest, RevokeEndsEverySessionAndBarsTheInvite) {
  auto key = invite({{"chat", "forever"}}, seconds(0));
  ASSERT_TRUE(admit("dev", key).ok);
  m_->grantSession("path1", "dev", "", WallTime{});
  m_->grantSession("path2", "dev", "", WallTime{});
  ASSERT_TRUE(m_->connAllowed("path1"));
  ASSERT_TRUE(m_->RevokeUser("dev"));
  EXPECT_FALSE(m_->connAllowed("path1"));
  EXPECT_FALSE(m_->connAllowed("path2"));
  ASSERT_FALSE(logs_.empty());
  // The invite is barred along with the removal; otherwise the same key could let the device
  // straight back in.
  EXPECT_EQ(logs_.back(), "[auth] barred 1 invite(s) dev came in on, so removing it holds");
  // This reason comes from the barred invite. An unknown code with nobody to ask would just give
  // "denied".
  EXPECT_EQ(admit("dev", key).reason, "the owner of that machine removed this device");
}

// A change has to be all or nothing: when the save fails, the list in memory goes back to what it
// was, so that memory does not promise something a restart would lose.
TEST_F(AdmissionsTest, AChangeTheFileDoesNotTakeIsUndoneAndAnswersTheSaveError) {
  m_->EnsureCapability("dev", "label", kChat, Requester::kOwner);
  // The scope and the visit fill more fields of the entry, so comparing with the snapshot also
  // shows whether an undo loses any of them.
  ASSERT_TRUE(m_->SetUserFileScope("dev", "/srv", "read"));
  m_->NoteVisit("dev", "app", "10.0.0.1");
  // From here every write of the file fails: a folder with something in it stands in its place.
  const fs::path file = dir_ / "authorized-users.json";
  const auto before = m_->AuthorizedUsers();
  fs::remove(file);
  fs::create_directories(file / "in-the-way");

  // Wraps a setter so that one set of checks runs for all five, first with a listed id and then
  // with an unlisted one.
  struct Change {
    const char* name;
    std::function<Status(AuthManager&, std::string_view)> run;
  };
  const std::vector<Change> changes = {
      {"grant", [](AuthManager& m, auto id) { return m.SetUserGrant(id, kShell, "forever"); }},
      {"expiry", [](AuthManager& m, auto id) { return m.SetUserExpiry(id, 1'900'000'000); }},
      {"scope", [](AuthManager& m, auto id) { return m.SetUserFileScope(id, "/", "full"); }},
      {"flag", [](AuthManager& m, auto id) { return m.SetUserProxy(id, true); }},
      {"revoke", [](AuthManager& m, auto id) { return m.RevokeUser(id); }},
  };
  for (const auto& c : changes) {
    auto st = c.run(*m_, "dev");
    ASSERT_FALSE(st) << c.name;
    // The two failures must stay apart: a listed user gets the save error with the file's name in
    // it, while an unlisted one gets kNotFound even though the file cannot be written.
    EXPECT_NE(st.error().kind, Errc::kNotFound) << c.name;
    EXPECT_NE(st.error().text.find("authorized-users.json"), std::string::npos) << c.name;
    EXPECT_EQ(m_->AuthorizedUsers(), before) << c.name;
    auto unlisted = c.run(*m_, "nobody");
    ASSERT_FALSE(unlisted) << c.name;
    EXPECT_EQ(unlisted.error().kind, Errc::kNotFound) << c.name;
  }
  // This relies on revoke being last in the table and on the kNotFound call after it logging
  // nothing.
  EXPECT_NE(logs_.back().find("[auth] removing dev was not kept: "), std::string::npos);
  // A peer's own grant is not in force either, and a user it would add is not listed.
  EXPECT_FALSE(m_->EnsureCapability("dev", "", kFiles, Requester::kOwner));
  EXPECT_FALSE(m_->EnsureCapability("newcomer", "", kChat, Requester::kPeer));
  EXPECT_EQ(m_->AuthorizedUsers(), before);

  // Once the file can be written again, changes are kept.
  fs::remove_all(file);
  EXPECT_TRUE(m_->SetUserGrant("dev", kShell, "forever"));
  EXPECT_EQ(m_->UserGrant("dev", kShell).mode, "forever");
  EXPECT_EQ(loadAuthUsers(file.string()), m_->AuthorizedUsers());
}

// Follows a source mark through its life: MarkVia sets and refreshes it, LeftGrantingSource finds
// users whose mark has gone stale, and SettleGrantedVia or RevokeGrantedVia ends it.
TEST_F(AdmissionsTest, GrantingSources) {
  for (auto id : {"mine1", "mine2", "other"})
    m_->EnsureCapability(id, "", kChat, Requester::kOwner);
  m_->MarkVia("mine1", "account");
  m_->MarkVia("mine2", "account");
  auto path = dir_ / "authorized-users.json";
  // Overwriting the file behind the manager's back makes a save visible: the sentinel survives
  // exactly as long as the manager writes nothing.
  std::ofstream(path) << "sentinel";
  clock_.advance(seconds(3000));
  m_->MarkVia("mine1", "account");  // within the hour: nothing written
  EXPECT_EQ(test::slurp(path), "sentinel");
  // 3000 + 601 makes 3601 seconds since the first mark, one past the hour, so this mark is saved.
  clock_.advance(seconds(601));
  m_->MarkVia("mine1", "account");
  EXPECT_NE(test::slurp(path), "sentinel");

  // mine1 was marked just now and mine2 3601 seconds before that. After exactly 604800 seconds
  // only mine2 is more than a week old; one more second takes mine1 over the line too.
  clock_.advance(seconds(604800));
  EXPECT_EQ(m_->LeftGrantingSource("account", seconds(604800)), std::set<std::string>{"mine2"});
  clock_.advance(seconds(1));  // exactly a week is not yet "left"
  EXPECT_EQ(m_->LeftGrantingSource("account", seconds(604800)),
            (std::set<std::string>{"mine1", "mine2"}));
  m_->MarkVia("mine1", "account");
  EXPECT_EQ(m_->LeftGrantingSource("account", seconds(604800)), std::set<std::string>{"mine2"});
  // An empty source matches nobody; otherwise it would pick up "other", which has no mark at all.
  EXPECT_TRUE(m_->LeftGrantingSource("", seconds(0)).empty());

  // mine1 is in the given set, so it stays and loses its via, though viaSeen is kept. mine2 is not
  // in it and is removed. That makes one of each, and "other", which was not granted through this
  // source, is untouched.
  EXPECT_EQ(m_->SettleGrantedVia("account", {"mine1"}), std::make_pair(1, 1));
  auto users = m_->AuthorizedUsers();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].userId, "mine1");
  EXPECT_EQ(users[0].via, "");
  EXPECT_GT(users[0].viaSeen, 0);
  EXPECT_EQ(m_->SettleGrantedVia("", {}), std::make_pair(0, 0));

  m_->MarkVia("other", "account");
  // Only "other" still carries the mark, since mine1's was cleared above. Removing it leaves the
  // second call nothing to find.
  EXPECT_EQ(m_->RevokeGrantedVia("account"), 1);
  EXPECT_EQ(m_->RevokeGrantedVia("account"), 0);
  EXPECT_EQ(m_->AuthorizedUsers().size(), 1u);
}

// An empty answer from filesRefusal means that files may be served. A stranger gets the
// unauthorized text even when files are off, so the listing is settled before the machine's
// switch. A grant of "ask" is not a refusal at this point.
TEST_F(AdmissionsTest, FilesRefusals) {
  m_->EnsureCapability("asker", "", kChat, Requester::kOwner);
  ASSERT_TRUE(m_->SetUserGrant("asker", kFiles, "ask"));
  m_->EnsureCapability("lapsed", "", kChat, Requester::kOwner);
  ASSERT_TRUE(m_->SetUserGrant("lapsed", kFiles, "until"));
  m_->EnsureCapability("sharer", "", kFiles, Requester::kOwner);
  // One second past the hour, so the "until" grant of "lapsed" has run out while its user is still
  // listed.
  clock_.advance(seconds(3601));
  struct Case {
    // No session exists for these names, so each one is taken as the user id itself.
    std::string conn;
    bool filesOn;
    std::string_view want;
  } cases[] = {{"asker", true, ""},
               {"lapsed", true, kNotSharingText},
               {"sharer", true, ""},
               {"sharer", false, kFilesOffText},
               {"stranger", false, kUnauthorizedText},
               {"stranger", true, kUnauthorizedText}};
  for (auto& c : cases) {
    EXPECT_EQ(filesRefusal(m_.get(), c.conn, c.filesOn), c.want) << c.conn << " " << c.filesOn;
  }
  // A session maps a path host to its user.
  m_->grantSession("pathHost", "sharer", "", WallTime{});
  EXPECT_EQ(filesRefusal(m_.get(), "pathHost", true), "");
  // Without a manager nothing is served.
  EXPECT_EQ(filesRefusal(nullptr, "sharer", true), kUnauthorizedText);
  EXPECT_EQ(userGrantOf(nullptr, "sharer", kFiles).mode, "deny");
  EXPECT_FALSE(connAllowedBy(nullptr, "sharer"));
}

// The first step with an answer decides: the switch, then the grant's mode, and for "ask" a
// consent that still holds before the owner is asked.
TEST(AuthorizeCapability, AnswersInOrder) {
  constexpr std::int64_t now = kStart;
  int asked = 0, consents = 0;
  std::string remembered;
  // Builds an enabled request without consentValid or ask, so an "ask" grant has nobody to turn to
  // unless the test adds them. The callbacks write to the locals above by reference.
  auto req = [&](AuthGrant g) {
    CapabilityRequest r;
    r.enabled = true;
    r.offText = "the terminal is off on this machine";
    r.grant = std::move(g);
    r.grantConsent = [&] { ++consents; };
    r.remember = [&](std::string_view mode) { remembered = mode; };
    return r;
  };
  // For "until", 0 does not mean "no end": 0 and now itself are both expired, and only a later
  // time permits. An empty mode is treated like deny.
  struct Case {
    AuthGrant grant;
    bool ok;
    std::string_view reason;
  } cases[] = {{{"forever", 0}, true, "permitted"},
               {{"until", now + 5}, true, "permitted for now"},
               {{"until", 0}, false, "that permission has expired on this machine"},
               {{"until", now}, false, "that permission has expired on this machine"},
               {{"deny", 0}, false, "this machine has not granted that to you"},
               {{"", 0}, false, "this machine has not granted that to you"},
               {{"ask", 0}, false, "nobody is available to approve that on this machine"}};
  for (auto& c : cases) {
    auto d = authorizeCapability(req(c.grant), now);
    EXPECT_EQ(d.ok, c.ok) << c.grant.mode;
    EXPECT_EQ(d.reason, c.reason) << c.grant.mode;
  }
  // Answers taken straight from the grant record no consent, not even the permitted ones.
  EXPECT_EQ(consents, 0);

  auto off = req({"forever", 0});
  off.enabled = false;
  EXPECT_EQ(authorizeCapability(off, now).reason, "the terminal is off on this machine");

  auto ask = req({"ask", 0});
  // The owner here would say yes, but a consent that still holds answers first, so asked stays at
  // 0.
  ask.consentValid = [] { return true; };
  ask.ask = [&] {
    ++asked;
    return OwnerAnswer{true, false};
  };
  EXPECT_EQ(authorizeCapability(ask, now).reason, "consented");
  EXPECT_EQ(asked, 0);

  ask.consentValid = [] { return false; };
  // The first value of the answer allows, the second asks to remember. A refusal is not remembered
  // even with the second set, so remembered stays empty.
  ask.ask = [&] {
    ++asked;
    return OwnerAnswer{false, true};
  };
  EXPECT_EQ(authorizeCapability(ask, now).reason, "the owner of this machine did not allow it");
  EXPECT_EQ(remembered, "");

  ask.ask = [&] {
    ++asked;
    return OwnerAnswer{true, true};
  };
  auto d = authorizeCapability(ask, now);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.reason, "approved");
  // A remembered approval is passed on as the mode "forever", and it records a consent as well,
  // the only one in this test.
  EXPECT_EQ(remembered, "forever");
  EXPECT_EQ(consents, 1);
}

// 32 bytes are ten groups of three and two left over, so base64 needs 11 groups of four
// characters: 44, with a single '=' at the end.
TEST(AuthNonce, IsThirtyTwoRandomBytesInStandardBase64) {
  auto a = newAuthNonce();
  auto b = newAuthNonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes.size(), 32u);
  EXPECT_EQ(a->text.size(), 44u);
  EXPECT_EQ(a->text.back(), '=');
  EXPECT_NE(a->bytes, b->bytes);
}

}  // namespace
}  // namespace zv::access
