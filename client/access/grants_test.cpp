/*
 * Tests the path from stored text to an answer: grant modes, the effective grants of an AuthUser,
 * write modes, scope roots and short ids. Times are passed in as fixed numbers, so no test depends
 * on the real clock. Only the scope root test touches the disk.
 */
#include "client/access/grants.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/access/auth_user.h"
#include "client/access/file_scope.h"

namespace zv::access {
namespace {

constexpr std::int64_t kGrantsNow = 1'800'000'000;

TEST(GrantModes, NormalisationKeepsOnlyTheThreeExactModes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"ask", "ask"},     {"forever", "forever"}, {"until", "until"},
               {"deny", "deny"},   {"ASK", "deny"},        {"Forever", "deny"},
               {" until", "deny"}, {"", "deny"},           {"allow", "deny"}};
  // Grant modes are not trimmed, unlike write modes, so " until" must become "deny".
  for (auto& c : cases) EXPECT_EQ(normalizeGrantMode(c.in), c.want) << c.in;
}

TEST(GrantModes, NewUntilGrantEndsOneHourAfterItIsGiven) {
  // The extra parentheses around AuthGrant{...} are needed: the macro would otherwise split its
  // arguments at the comma inside the braces.
  EXPECT_EQ(newGrant("until", kGrantsNow), (AuthGrant{"until", kGrantsNow + 3600}));
  EXPECT_EQ(newGrant("forever", kGrantsNow), (AuthGrant{"forever", 0}));
  // The mis-cased mode must also leave until at 0, which shows that the end is set from the
  // normalised mode and not from the input.
  EXPECT_EQ(newGrant("Until", kGrantsNow), (AuthGrant{"deny", 0}));
}

TEST(GrantModes, DecideAndLiveFollowModeAndEnd) {
  struct Case {
    AuthGrant g;
    bool allowed, ask;
  } cases[] = {
      {{"forever", 0}, true, false},
      {{"until", kGrantsNow + 1}, true, false},
      {{"until", kGrantsNow}, false, false},
      {{"until", 0}, false, false},
      {{"ask", 0}, false, true},
      {{"deny", 0}, false, false},
      {{"", 0}, false, false},
      {{"ASK", kGrantsNow + 10}, false, false},
  };
  // Each grant goes through both decide and live, which carry the same time rule separately and
  // must not drift apart. The case ending exactly at kGrantsNow is already over, and "ask" is not
  // live although it may lead to consent.
  for (auto& c : cases) {
    auto d = c.g.decide(kGrantsNow);
    EXPECT_EQ(d.allowed, c.allowed) << c.g.mode << " " << c.g.until;
    EXPECT_EQ(d.ask, c.ask) << c.g.mode;
    EXPECT_EQ(c.g.live(kGrantsNow), c.allowed) << c.g.mode << " " << c.g.until;
  }
}

// Joins all grants in capability order with a blank after each, which is why the expected strings
// end in a blank. A change in the order of kAllCapabilities breaks them as well.
std::string modesOf(const AuthUser& u) {
  std::string out;
  for (auto& [cap, g] : u.grantsOf()) out += std::string(cap) + "=" + g.mode + " ";
  return out;
}

TEST(EffectiveGrants, LegacyBaseAndExplicitGrants) {
  // A default entry has no flags and no explicit grants, so chat alone is given.
  AuthUser plain;
  EXPECT_EQ(modesOf(plain),
            "files=deny desktop=deny control=deny proxy=deny shell=deny chat=forever admin=deny ");

  AuthUser flags;
  // desktop stays unset here, so the "forever" expected for it comes from control.
  flags.control = flags.proxy = flags.shell = true;
  flags.files = true;  // the files flag never grants by itself
  EXPECT_EQ(modesOf(flags),
            "files=deny desktop=forever control=forever proxy=forever "
            "shell=forever chat=forever admin=deny ");

  // control is still true, so this shows that an explicit false wins over the fallback.
  flags.desktop = false;
  EXPECT_EQ(flags.grantFor(kDesktop).mode, "deny");

  AuthUser odd;
  // Without this entry chat would read "forever". An explicit grant replaces the legacy value even
  // when its mode is unknown, so the result is "deny", with the stored 77 kept.
  odd.grants["chat"] = {"ASK", 77};
  odd.grants["files"] = {"ask", 0};
  EXPECT_EQ(odd.grantFor(kChat), (AuthGrant{"deny", 77}));
  EXPECT_EQ(odd.grantFor(kFiles).mode, "ask");
  // Names are matched by exact case. The empty grant has the mode "", not "deny", but both are
  // refused.
  EXPECT_EQ(odd.grantFor("Chat"), AuthGrant{});
}

TEST(EffectiveGrants, LegacyReadsAndExpiry) {
  AuthUser u;
  // These two readers use the legacy flags alone and do not look at the grants map: an unset files
  // flag reads as true here, while grantFor would give "deny" for files.
  EXPECT_TRUE(u.FilesAllowed());
  EXPECT_FALSE(u.DesktopAllowed());
  u.control = true;
  EXPECT_TRUE(u.DesktopAllowed());
  u.files = false;
  EXPECT_FALSE(u.FilesAllowed());

  // The expiry second itself counts as expired; one second earlier does not. The value 0 switches
  // expiry off instead of meaning 1970.
  u.expires = kGrantsNow;
  EXPECT_TRUE(u.expired(kGrantsNow));
  EXPECT_FALSE(u.expired(kGrantsNow - 1));
  u.expires = 0;
  EXPECT_FALSE(u.expired(kGrantsNow));
}

TEST(FileScopes, WriteModesAreExactAfterTrimming) {
  struct Case {
    std::string_view in, want;
    bool create, alter;
  } cases[] = {{"read", "read", false, false},  {"upload", "upload", true, false},
               {" full\t", "full", true, true}, {"Full", "read", false, false},
               {"", "read", false, false},      {"write", "read", false, false}};
  // The permission checks get the normalised mode, as they do not trim: " full\t" may alter only
  // because m is "full".
  for (auto& c : cases) {
    auto m = normalizeWriteMode(c.in);
    EXPECT_EQ(m, c.want) << c.in;
    EXPECT_EQ(mayCreate(m), c.create) << c.in;
    EXPECT_EQ(mayAlter(m), c.alter) << c.in;
  }
}

TEST(FileScopes, ScopeOfAnEntry) {
  AuthUser u;
  EXPECT_EQ(u.fileScopeOf(), (FileScope{"", "read"}));
  // The root loses its blanks and the empty write mode falls back to "read", so an incomplete
  // scope gives the least access.
  u.scope = FileScope{" /srv/share ", ""};
  EXPECT_EQ(u.fileScopeOf(), (FileScope{"/srv/share", "read"}));
  u.scope->write = " full ";
  EXPECT_EQ(u.fileScopeOf().write, "full");
}

TEST(FileScopes, CheckScopeRootRefusesWhatCannotBeARoot) {
  auto dir = std::filesystem::path(::testing::TempDir());
  // The process id keeps test processes running at the same time from using the same file. The
  // stream on the next line lives in its own block, so the file is written and closed before it is
  // checked.
  auto file = dir / ("scope-root-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  // Blanks alone trim to nothing, which stands for the shared folder and is accepted without
  // looking at the disk.
  EXPECT_EQ(checkScopeRoot("   "), "");
  EXPECT_EQ(checkScopeRoot(dir.string()), "");
  EXPECT_EQ(checkScopeRoot("shared"), "that has to be a full path, starting from the drive or /");
  EXPECT_EQ(checkScopeRoot("/no/such/folder/here"),
            "there is no folder at /no/such/folder/here on this machine");
  EXPECT_EQ(checkScopeRoot(file.string()), file.string() + " is a file, not a folder");
  // EXPECT failures do not end a test, so the file is removed even when a check above fails.
  std::filesystem::remove(file);
}

TEST(ShortIds, LongIdsKeepTheirLastTenCharacters) {
  // Exactly 12 characters is the longest id returned whole.
  EXPECT_EQ(shortId("123456789012"), "123456789012");
  EXPECT_EQ(shortId("12D3KooWAbcdefghij0123456789"), "\u20260123456789");
}

}  // namespace
}  // namespace zv::access
