/*
 * Drives the book through issue, redemption, expiry, barring and deletion with a hand-set clock
 * and a counting nonce source, so times and keys are repeatable. The fixture's issue helper files
 * an invite with fixed kind, root and write values, and the tests then move the clock to either
 * side of the 600 s and 24 h limits. Results are read back through Redeem, Known, Outstanding and
 * Recent, never from the private vector.
 */
#include "client/access/invite_book.h"

#include <gtest/gtest.h>

namespace zv::access {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const std::string kToken = "mfrggzdfmztwq2lknnwg23tpobyxe43u";

class InviteBookTest : public ::testing::Test {
 protected:
  // Nonces count up, so each invite has a known, distinct key.
  InviteBook book{[this](std::span<std::uint8_t> out) -> Status {
    std::fill(out.begin(), out.end(), 0);
    // Only the last of the ten bytes varies: the first invite gets 1, the second 2, and so on,
    // which is enough to keep keys distinct within a test.
    out[9] = ++drawn;
    return {};
  }};
  ManualClock clock{fromUnixSeconds(1'800'000'000)};
  // Declared after book, yet usable by its lambda, which reads it through this only when Issue
  // runs, after the whole fixture is built.
  std::uint8_t drawn = 0;

  Invite issue(std::map<std::string, std::string> grants = {}, seconds valid = seconds(0)) {
    // The padded root and the capitalised write mode are deliberate: they pass through the book's
    // normalising on every issue.
    auto r = book.Issue(kToken, valid, grants, "app", "  /srv/x ", "Full", clock.now());
    EXPECT_TRUE(r);
    return r->invite;
  }
};

TEST_F(InviteBookTest, IssueNormalisesGrantsKindAndScope) {
  // Each odd argument checks one rule: "ASK" is denied because modes match by exact case, "bogus"
  // is no capability and vanishes, and "robot" is no accepted kind and leaves it empty.
  auto r =
      book.Issue(kToken, hours(24), {{"files", "until"}, {"chat", "ASK"}, {"bogus", "forever"}},
                 "robot", "  /srv/x ", " upload ", clock.now());
  ASSERT_TRUE(r);
  const Invite& inv = r->invite;
  // The 31 payload bytes are 248 bits, so 50 base32 characters, plus the 4 of the prefix.
  EXPECT_EQ(r->code.size(), 54u);
  EXPECT_EQ(inv.key.size(), 16u);
  // Ties the two outputs together: the nonce inside the code must yield the key the book files
  // under.
  auto decoded = decodeInvite(r->code);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(nonceKey(decoded->nonce), inv.key);
  EXPECT_EQ(inv.grants, (std::map<std::string, std::string>{{"files", "until"},
                                                            {"desktop", "deny"},
                                                            {"control", "deny"},
                                                            {"proxy", "deny"},
                                                            {"shell", "deny"},
                                                            {"chat", "deny"},
                                                            {"admin", "deny"}}));
  EXPECT_EQ(inv.kind, "");
  EXPECT_EQ(inv.root, "/srv/x");
  EXPECT_EQ(inv.write, "upload");
  EXPECT_EQ(inv.expires, clock.now() + seconds(600));
}

TEST_F(InviteBookTest, OnlyTheFirstDeviceMayRedeemAndMayDoSoAgain) {
  auto inv = issue({{"chat", "forever"}}, hours(24));
  auto first = book.Redeem(inv.key, "deviceA", clock.now());
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.reason, "invited");
  // The helper's "Full" comes out as "read".
  EXPECT_EQ(first.write, "read");
  EXPECT_EQ(first.valid, hours(24));
  clock.advance(seconds(60));
  auto again = book.Redeem(inv.key, "deviceA", clock.now());
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.grants, first.grants);
  // Still inside the 600 s, so the refusal is for use by another device; later, the expiry text
  // would come first.
  auto other = book.Redeem(inv.key, "deviceB", clock.now());
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.reason, "that invite has already been used by another device");
  EXPECT_EQ(book.Recent(clock.now())[0].code, "");
  EXPECT_TRUE(book.Outstanding(clock.now()).empty());
}

TEST_F(InviteBookTest, ExpiryListingAndSweep) {
  auto inv = issue();
  // An unknown key is refused with an empty reason, which sets it apart from the refusals that
  // carry a text.
  EXPECT_TRUE(book.Redeem("aaaaaaaaaaaaaaaa", "deviceA", clock.now()).reason.empty());
  clock.advance(seconds(600));
  EXPECT_EQ(book.Outstanding(clock.now()).size(), 1u);  // redeemable up to and at 600 s
  clock.advance(seconds(1));
  auto late = book.Redeem(inv.key, "deviceA", clock.now());
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.reason, "that invite has expired");
  EXPECT_TRUE(book.Outstanding(clock.now()).empty());
  ASSERT_EQ(book.Recent(clock.now()).size(), 1u);
  EXPECT_TRUE(book.Known(inv.key));
  clock.set(inv.issued + hours(24) + seconds(1));
  // The order matters: Recent sweeps the old entry away, while Known does not sweep and would
  // still find it if asked first.
  EXPECT_TRUE(book.Recent(clock.now()).empty());
  EXPECT_FALSE(book.Known(inv.key));
}

TEST_F(InviteBookTest, BarringForAUserHoldsEvenForThatDevice) {
  auto a = issue();
  auto b = issue();
  ASSERT_TRUE(book.Redeem(a.key, "deviceA", clock.now()).ok);
  EXPECT_EQ(book.RevokeFor("deviceA"), 1);
  EXPECT_EQ(book.RevokeFor("deviceA"), 0);
  // Invite b is still unused with an empty usedBy, so this shows that an empty id does not match
  // it.
  EXPECT_EQ(book.RevokeFor(""), 0);
  auto again = book.Redeem(a.key, "deviceA", clock.now());
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.reason, "the owner of that machine removed this device");
  // Barring marks the invites a device has used, not the device, so it can still redeem another
  // one.
  EXPECT_TRUE(book.Redeem(b.key, "deviceA", clock.now()).ok);
}

TEST_F(InviteBookTest, ListsNewestFirstAndRevokeDeletes) {
  auto a = issue();
  // Sorting goes by issue time alone, so the two invites need different times for a definite
  // order.
  clock.advance(seconds(5));
  auto b = issue();
  auto list = book.Recent(clock.now());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, b.key);
  EXPECT_TRUE(book.Revoke(a.key));
  EXPECT_FALSE(book.Revoke(a.key));
  EXPECT_FALSE(book.Known(""));
  EXPECT_EQ(book.Recent(clock.now()).size(), 1u);
}

TEST_F(InviteBookTest, RandomSourceFailureFilesNothing) {
  InviteBook broken(
      [](std::span<std::uint8_t>) -> Status { return makeError(Errc::kIo, "no entropy"); });
  auto r = broken.Issue(kToken, seconds(0), {}, "app", "", "", clock.now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "draw invite nonce: no entropy");
  EXPECT_TRUE(broken.Recent(clock.now()).empty());
  // The nonce draw succeeds here, but a 256-character token is one too long for the code, and
  // nothing is filed.
  EXPECT_FALSE(book.Issue(std::string(256, 'x'), seconds(0), {}, "", "", "", clock.now()));
  EXPECT_TRUE(book.Recent(clock.now()).empty());
}

}  // namespace
}  // namespace zv::access
