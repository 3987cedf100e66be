/*
 * Runs the AuthDecider through whole verdicts against a real AuthManager that reads its allowlist
 * from a scratch folder and goes by a hand-moved clock. The hooks are lambdas that answer from the
 * fixture's switches or record what they were told. The fixture's decide() plays the stream glue:
 * it takes the first step and, when that brings no result, the second one with the owner's answer.
 */
#include "client/access/auth_handshake_listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/files.h"

namespace zv::access {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::int64_t kListenStart = 1'800'000'000;

class Decide : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so it is closed at the end of this statement, before the
    // manager's constructor reads the file. One entry ends 300 s after the start, the other has no
    // end.
    std::ofstream(dir_ / "authorized-users.json")
        << R"([{"user_id":"soon","label":"soon","expires":)" << kListenStart + 300
        << R"(},{"user_id":"always","label":"always"}])";
    AuthManager::Options o;
    o.path = (dir_ / "authorized-users.json").string();
    o.clock = &clock_;
    o.log = [](std::string_view) {};
    manager_ = std::make_unique<AuthManager>(std::move(o));
    AuthDecider::Deps d;
    d.manager = manager_.get();
    d.redeemEmailCode = [](const std::string&, const std::string& code) {
      return code == "123456";
    };
    d.offerEmailCode = [this](const std::string&, const std::string&) { return mailer_; };
    d.resolveConn = [this](const std::string& peer, const std::string& user) {
      resolved_ = peer + "=" + user;
    };
    d.event = [this](const RunEvent& e) {
      // at() throws for an event without a "reason" field, so each event reported here must carry
      // one.
      events_.push_back(e.event + ":" + e.fields.at("reason"));
    };
    d.log = [this](std::string_view l) { logs_.emplace_back(l); };
    d.ownerCanBeAsked = true;
    decider_ = std::make_unique<AuthDecider>(std::move(d));
  }

  AuthResult decide(const std::string& user, AuthExtras extras = {}) {
    AuthStreamInfo info{"conn-" + user, "/ip4/10.0.0.7/tcp/4101", Context::root()->child()};
    auto step = decider_->decide(info, {user, user}, extras);
    if (step.result) return *step.result;
    ++ownerAsked_;  // the owner answers with ownerSays_
    return decider_->decideApproved(info, {user, user}, extras, Approval{ownerSays_, {}});
  }

  test::ScratchDir scratch_{"decide"};
  const fs::path dir_ = scratch_.path();
  ManualClock clock_{WallTime(seconds(kListenStart))};
  std::unique_ptr<AuthManager> manager_;
  // Declared after manager_ and so destroyed before it, since the decider holds a bare pointer to
  // it.
  std::unique_ptr<AuthDecider> decider_;
  bool ownerSays_ = false;
  bool mailer_ = false;
  int ownerAsked_ = 0;
  std::string resolved_;
  std::vector<std::string> events_, logs_;
};

TEST_F(Decide, AllowlistedUserGetsASessionNoLongerThanItsAccess) {
  auto r = decide("soon");
  EXPECT_EQ(r, (AuthResult{true, "soon", "", "", kListenStart + 300}));
  EXPECT_EQ(manager_->UserIDForConn("conn-soon"), "soon");
  EXPECT_EQ(resolved_, "conn-soon=soon");
  clock_.advance(seconds(301));
  EXPECT_EQ(manager_->UserIDForConn("conn-soon"), "conn-soon");

  EXPECT_EQ(decide("always"), (AuthResult{true, "always", "", "", 0}));
  // This session was filed at 301 s and runs 900 s, to 1201 s: at 1200 s it still names the user,
  // at 1202 s it no longer does.
  clock_.advance(seconds(899));
  EXPECT_EQ(manager_->UserIDForConn("conn-always"), "always");
  clock_.advance(seconds(2));
  EXPECT_EQ(manager_->UserIDForConn("conn-always"), "conn-always");
  EXPECT_EQ(events_.front(), "authorized:allowlisted");
}

TEST_F(Decide, AStrangerIsPutBeforeTheOwnerUnlessItWantsAMailedCode) {
  EXPECT_EQ(decide("stranger"), AuthResult::refused("not authorized"));
  EXPECT_EQ(ownerAsked_, 1);
  EXPECT_EQ(events_.back(), "denied:not authorized");

  AuthExtras wantsMail;
  wantsMail.wantEmailCode = true;
  EXPECT_EQ(decide("stranger", wantsMail), AuthResult::refused("not authorized"));
  mailer_ = true;
  EXPECT_EQ(
      decide("stranger", wantsMail),
      AuthResult::refused("a sign-in code has been emailed to this machine's owner", "emailed"));
  wantsMail.code = "000000";
  EXPECT_EQ(decide("stranger", wantsMail),
            AuthResult::refused("that code is not right - check the newest mail", "emailed"));
  // Still 1 from the first attempt: the three attempts that wanted a mail did not reach the owner,
  // whether no mail went out, one did or the code was wrong.
  EXPECT_EQ(ownerAsked_, 1);

  ownerSays_ = true;
  EXPECT_TRUE(decide("stranger").ok);
}

TEST_F(Decide, ACorrectMailedCodeEnrolsTheDeviceWithEveryCapabilityForever) {
  AuthExtras e;
  e.code = "123456";
  // The blanks around the name are gone from the label checked below.
  e.hostname = "  laptop ";
  auto r = decide("newdev", e);
  EXPECT_EQ(r, (AuthResult{true, "newdev", "", "", 0}));
  EXPECT_EQ(manager_->UserGrant("newdev", "shell").mode, "forever");
  EXPECT_EQ(manager_->LabelForConn("conn-newdev"), "laptop");
  EXPECT_EQ(events_.back(), "authorized:account");
  EXPECT_EQ(ownerAsked_, 0);
}

}  // namespace
}  // namespace zv::access
