/*
 * Drives PermitService through its public calls, with a real AuthManager over a list file in a
 * scratch directory, a hand-set clock and facts that each test can change. The fixture's ask()
 * plays both steps of a request and the owner too, and records the question, so an empty asked_
 * proves that the owner was left alone. The note's clean-up is tested without the fixture, since
 * it needs no service.
 */
#include "client/access/permit_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "client/access/auth_handshake_listener.h"
#include "tests/support/files.h"

namespace zv::access {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::int64_t kStart = 1'800'000'000;

// An allowlist of a few users, each reached through a connection peer "c-<user>".
class Permits : public ::testing::Test {
 protected:
  // The temporary ofstream closes at the end of its statement, so the list file is complete before
  // AuthManager is built on that path.
  void SetUp() override {
    std::ofstream(dir_ / "authorized-users.json")
        << R"([{"user_id":"12D3KooWdenyingUserXYZ","label":"denied","grants":{"chat":{"mode":"deny"}}},
               {"user_id":"asker","label":"asker","grants":{"chat":{"mode":"ask"}}},
               {"user_id":"lapsed","label":"lapsed","grants":{"chat":{"mode":"until","until":1799999999}}},
               {"user_id":"ok","label":"ok","grants":{"chat":{"mode":"forever"},"files":{"mode":"deny"}}}])";
    AuthManager::Options o;
    o.path = (dir_ / "authorized-users.json").string();
    o.clock = &clock_;
    o.log = [](std::string_view) {};
    manager_ = std::make_unique<AuthManager>(std::move(o));
    // A session ties the connection peer "c-asker" to the user "asker"; a peer without one, like
    // "stranger" below, is refused.
    for (auto u : {"12D3KooWdenyingUserXYZ", "asker", "lapsed", "ok"}) {
      manager_->grantSession(std::string("c-") + u, u, "", {});
    }
    facts_.chatOff = false;
    facts_.filesOn = true;
    facts_.terminalOn = true;
    facts_.terminalSupported = true;
    // facts_ is read through a callback at each call, so a test may change it after the service
    // exists. The event hook joins event name and note with a blank, so a grant without a note is
    // recorded as "granted " with the blank at its end.
    service_ = std::make_unique<PermitService>(PermitService::Deps{
        manager_.get(), [this] { return facts_; },
        [this](const RunEvent& e) { events_.push_back(e.event + " " + e.fields.at("note")); },
        [this](std::string_view l) { logs_.emplace_back(l); }, nullptr});
  }

  // One request; when it goes to the owner, the owner answers with ownerSays_ and what it
  // was asked is kept.
  PermitResponse ask(const std::string& user, std::string_view cap, std::string_view note = "") {
    // The request goes through its JSON form here, so encoding and decoding are exercised too. An
    // answer at this first step means that the owner is not asked.
    auto step = service_->answer(
        "c-" + user, encodePermitRequest({"request", std::string(cap), std::string(note)}));
    if (step.answer) return *step.answer;
    const PermitAsk& a = step.ask;
    asked_.push_back(a.userId + "/" + a.label + "/" + a.capability + "/" + a.note);
    return service_->answerOwner(a, ownerSays_);
  }
  // The owner can be asked and answers with `yes`.
  void owner(bool yes) {
    service_->setOwnerAsks(true);
    ownerSays_ = yes;
  }
  PermitResponse listing(std::string_view req) {
    auto step = service_->answer("c-ok", req);
    EXPECT_TRUE(step.answer) << req;
    return step.answer.value_or(PermitResponse{});
  }

  // Members are built in this order and destroyed in reverse: dir_ needs scratch_, and clock_ and
  // manager_ have to outlive the raw pointers to them held by manager_ and service_.
  test::ScratchDir scratch_{"permit"};
  const fs::path dir_ = scratch_.path();
  ManualClock clock_{WallTime(seconds(kStart))};
  std::unique_ptr<AuthManager> manager_;
  OfferFacts facts_;
  std::unique_ptr<PermitService> service_;
  std::vector<std::string> events_, logs_, asked_;
  bool ownerSays_ = false;
};

TEST_F(Permits, ListingGivesAllSevenCapabilitiesInOrderWhateverTheOp) {
  for (std::string_view req : {"{}", "{\"op\":\"list\"}", "{\"op\":\"\"}"}) {
    auto r = listing(req);
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.caps.size(), 7u) << req;
  }
  // Without this, can_request of files would be false below: chat and files can be requested just
  // while the owner can be asked.
  owner(true);
  auto wire = encodePermitResponse(listing("{}"));
  // Position 0 pins the start of the line: no message key, and files first although admin and chat
  // sort before it by name. The chat entry below closes after its mode, so an empty reason is left
  // out.
  EXPECT_EQ(wire.find("{\"status\":\"ok\",\"caps\":{\"files\":"), 0u) << wire;
  EXPECT_LT(wire.find("\"chat\":{\"offered\":true,\"permitted\":true,\"can_request\":false,"
                      "\"mode\":\"forever\"}"),
            wire.find("\"admin\":"));
  auto back = decodePermitResponse(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->caps.at("files"),
            (PermitState{true, false, true, "deny", "that machine has not granted you this"}));
  // The list file gives this user no admin grant, and UserGrant reports that as "deny".
  EXPECT_EQ(back->caps.at("admin"),
            (PermitState{false, false, false, "deny",
                         "that machine is not published for remote management"}));
}

TEST_F(Permits, StandingFollowsTheGrantModeAndItsEnd) {
  owner(true);
  EXPECT_TRUE(service_->capabilityStanding("asker", "chat").permitted);
  auto lapsed = service_->capabilityStanding("lapsed", "chat");
  EXPECT_EQ(lapsed,
            (PermitState{true, false, true, "until", "that machine has not granted you this"}));
  // A closed service beats a lasting grant: permitted turns false while mode still shows
  // "forever".
  facts_.chatOff = true;
  EXPECT_EQ(
      service_->capabilityStanding("ok", "chat"),
      (PermitState{false, false, false, "forever", "that machine is not accepting messages"}));
}

TEST_F(Permits, OfferReasonsComeInTheirOrder) {
  struct Case {
    std::string_view cap;
    std::function<void(OfferFacts&)> set;
    std::string_view want;  // "" when offered
  };
  // Each case starts from the fixture's facts: terminal on and supported, files on, proxy and
  // remote control off. The first case leaves the terminal on, so its reason has to come from the
  // feature switch, which is tested before the service's own switches.
  const Case cases[] = {
      {"shell", [](OfferFacts& f) { f.featureEnabled = [](std::string_view) { return false; }; },
       "that machine does not offer this"},
      {"shell", [](OfferFacts& f) { f.terminalOn = false; }, "the terminal is off on that machine"},
      {"shell", [](OfferFacts& f) { f.terminalSupported = false; },
       "that machine has no terminal support"},
      {"shell", [](OfferFacts&) {}, ""},
      {"proxy", [](OfferFacts&) {}, "that machine is not proxying"},
      {"proxy", [](OfferFacts& f) { f.proxyOn = true; },
       "that machine has no proxy profile switched on"},
      {"control",
       [](OfferFacts& f) {
         f.controlOn = true;
         f.vncTarget = true;
       },
       "that machine has not opened this desktop"},
      {"desktop",
       [](OfferFacts& f) {
         f.controlOn = true;
         f.vncTarget = true;
       },
       ""},
      {"desktop", [](OfferFacts&) {}, "remote control is off on that machine"},
      {"files", [](OfferFacts& f) { f.filesOn = false; },
       "the file service is switched off on that machine"},
  };
  for (const auto& c : cases) {
    // Put back after each case, so that one case's switches do not reach the next.
    OfferFacts saved = facts_;
    c.set(facts_);
    EXPECT_EQ(service_->capabilityOffered(c.cap).value_or(""), c.want) << c.cap;
    facts_ = saved;
  }
}

TEST_F(Permits, TheListenersOwnOfferCheckReplacesTheBuiltInOne) {
  PermitService::Deps d{manager_.get(), [this] { return facts_; }, nullptr, [](std::string_view) {},
                        nullptr};
  d.offered = [](std::string_view cap) {
    return cap == "chat" ? std::pair<bool, std::string>{false, "switched off here"}
                         : std::pair<bool, std::string>{true, ""};
  };
  PermitService own(std::move(d));
  EXPECT_EQ(own.capabilityOffered("chat").value_or(""), "switched off here");
  EXPECT_FALSE(own.capabilityOffered("proxy"));  // the facts say no proxy, the listener says yes
  // User "ok" holds a forever grant for chat, and this service has no owner to ask, yet the
  // offer's reason wins because it is tested before both.
  EXPECT_EQ(own.answer("c-ok", encodePermitRequest({"request", "chat", ""})).answer->message,
            "switched off here");
}

TEST_F(Permits, RequestsAreAnsweredWithoutTheOwnerWhenTheyNeedNoDecision) {
  owner(true);
  struct Case {
    std::string user;
    std::string_view cap;
    std::string_view status;
    std::string_view message;
    bool granted;
  };
  facts_.featureEnabled = [](std::string_view c) { return c != "shell"; };
  const Case cases[] = {
      {"asker", "chat", "ok", "", true},  // "ask" counts as permitted
      {"ok", " chat\t", "ok", "", true},
      {"ok", "Chat", "error", "unknown capability", false},
      {"ok", "shell", "error", "that machine does not offer this", false},
      {"ok", "proxy", "error", "that machine is not proxying", false},
  };
  for (const auto& c : cases) {
    auto r = ask(c.user, c.cap);
    EXPECT_EQ(r.status, c.status) << c.cap;
    EXPECT_EQ(r.message, c.message) << c.cap;
    EXPECT_EQ(r.granted, c.granted) << c.cap;
  }
  EXPECT_TRUE(asked_.empty());
}

TEST_F(Permits, AdminIsRefusedLikeItsListingSaysInsteadOfBeingQueued) {
  owner(true);
  // Published, so that the request passes the offer test and reaches the one for canRequest;
  // unpublished, it would end with the offer's reason.
  facts_.adminPublished = true;
  EXPECT_FALSE(service_->capabilityStanding("ok", "admin").canRequest);
  auto r = ask("ok", "admin");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "cannot request");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(Permits, OwnersYesIsStoredForeverAndANoIsAnOkWithAMessage) {
  owner(false);
  auto no = ask("12D3KooWdenyingUserXYZ", "chat", "please\tlet\r\nme   in ");
  EXPECT_EQ(no.status, "ok");
  EXPECT_EQ(no.message, "the owner of that machine did not grant it");
  EXPECT_FALSE(no.granted);
  ASSERT_EQ(asked_.size(), 1u);
  // The tab, the CR LF and the run of blanks each became one blank, and the trailing one is gone.
  // The second part is the shortened user id, not the label "denied" from the file.
  EXPECT_EQ(asked_[0], "12D3KooWdenyingUserXYZ/…ingUserXYZ/chat/please let me in");
  EXPECT_EQ(events_.back(), "refused please let me in");
  EXPECT_EQ(manager_->UserGrant("12D3KooWdenyingUserXYZ", "chat").mode, "deny");

  owner(true);
  auto yes = ask("12D3KooWdenyingUserXYZ", "chat");
  EXPECT_TRUE(yes.granted);
  EXPECT_EQ(manager_->UserGrant("12D3KooWdenyingUserXYZ", "chat").mode, "forever");
  EXPECT_EQ(events_.back(), "granted ");
  EXPECT_EQ(logs_.back(), "[permit] the owner granted chat to …ingUserXYZ");
}

TEST_F(Permits, AYesTheAllowlistCannotSaveIsRefusedAndTheOwnerIsTold) {
  const fs::path file = dir_ / "authorized-users.json";
  fs::remove(file);
  // A directory that is not empty can be neither opened for writing nor replaced by renaming a
  // file onto it.
  fs::create_directories(file / "in-the-way");  // every write of the list fails
  owner(true);
  std::optional<Status> stored;
  // asker has no files grant, so this becomes a question for the owner. The two steps are called
  // by hand because ask() passes no stored callback.
  auto step = service_->answer("c-asker", encodePermitRequest({"request", "files", ""}));
  ASSERT_FALSE(step.answer);
  auto r = service_->answerOwner(step.ask, true, [&](const Status& st) { stored = st; });
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "this machine could not save the grant; ask again later");
  EXPECT_FALSE(r.granted);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(*stored);
  // A failed save must not leave the grant standing in memory.
  EXPECT_EQ(manager_->UserGrant("asker", "files").mode, "deny");
  EXPECT_TRUE(logs_.back().starts_with(
      "[permit] the owner granted files to asker, but it could not be saved: "));
  EXPECT_TRUE(events_.empty());
}

TEST_F(Permits, RefusesPeersWithoutASessionAndUnreadableRequests) {
  owner(true);
  // "{}" would be a valid listing, so this refusal comes from the peer check.
  EXPECT_EQ(service_->answer("stranger", "{}").answer->message,
            "unauthorized: pair or get approved first");
  EXPECT_EQ(service_->answer("c-ok", "{\"op\":3}").answer->message, "could not read the request");
  service_->setOwnerAsks(false);
  // Chat cannot be requested with the switch off either, so this message shows that the owner test
  // comes before the one for canRequest.
  EXPECT_EQ(ask("12D3KooWdenyingUserXYZ", "chat").message,
            "nobody is available to approve this on that machine");
}

// 300 two-byte characters are cut at 400 bytes, which shows that characters are counted, and
// exactly 200 get no ellipsis. With 199 x's the blank is character 200 and falls away at the cut,
// leaving 199 before the ellipsis.
TEST(PermitNote, IsOneCleanLineOfAtMostTwoHundredCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string e = "\u00e9";  // two bytes, one character
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += e;
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += e;
  const Case cases[] = {
      {"\t a\r\nb \x01\x7f c  ", "a b c"},
      {std::string(300, 'x'), std::string(200, 'x') + "\u2026"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + " yz", std::string(199, 'x') + "\u2026"},
      {e300, e200 + "\u2026"},
      {"a\u3000b", "a b"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPermitNote(c.in), c.want) << c.in.substr(0, 20);
  // Only the first 800 bytes or so are looked at: a note of words is cut there, then to 200.
  EXPECT_EQ(cleanPermitNote(std::string(5000, ' ') + "late"), "");
}

}  // namespace
}  // namespace zv::access
