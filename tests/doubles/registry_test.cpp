/*
 * Drives Registry through handle() with hand-built requests and checks the replies, the roster
 * pushes and the mail code file, with no stream or host behind them. Most tests share a fixture
 * that holds one registry, so the requests inside a test build on each other and their order
 * matters: machines register first, then others list, look up, resolve or leave mail. Switches
 * travel with a single request, so a test can store something cleanly and change only the reply
 * that hands it out. The caller's identity and clock are passed in too, which makes sender checks
 * and assertion expiry repeatable.
 */
#include "tests/doubles/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zv::doubles {
namespace {

using wire::RegistryReq;
using Clock = std::chrono::system_clock;

// A fixed clock keeps the expiry checks independent of the day the tests run. Assertions below
// expire at 1'900'000'000, after this moment, or at 1, long before it.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

// GoogleTest builds a new fixture for each TEST_F, so every such test starts with an empty
// registry. No verifyAssert is set, so by the rule in RegistryOptions any non-empty signature
// passes, such as the "ok" used in the roster test.
struct RegistryTest : ::testing::Test {
  Registry reg{RegistryOptions{.signalVersion = "v9", .relays = {"/ip4/1.2.3.4/tcp/1/p2p/R"}}};

  // Keeps only the reply and drops the pushes; tests that look at pushes call reg.handle
  // themselves. The caller's peer is the given one whatever the request says, which lets a test
  // send mail in another machine's name.
  wire::RegistryResp send(const std::string& peer, RegistryReq req,
                          const Json& sw = Json::object()) {
    return reg.handle(req, Caller{peer, "/ip4/127.0.0.1/tcp/5", kNow}, sw).resp;
  }
  // Each call sends the complete set of contact codes. Registering again with the default empty
  // list therefore gives up the codes the machine held before.
  wire::RegistryResp registerIn(const std::string& peer, const std::string& room,
                                const std::string& tenant = "",
                                std::vector<std::string> cards = {}) {
    return send(peer, RegistryReq{.cmd = "register",
                                  .addrs = {"/ip4/10.0.0.1/tcp/4001"},
                                  .hostname = peer + "-host",
                                  .room = room,
                                  .cards = cards,
                                  .tenant = tenant});
  }
  // Keeps the order of the reply, so comparing the result with a vector checks the order as well
  // as the membership.
  static std::vector<std::string> peersOf(const wire::RegistryResp& r) {
    std::vector<std::string> out;
    for (const auto& l : r.listeners) out.push_back(l.peer);
    return out;
  }
};

TEST_F(RegistryTest, ListLeavesTheRequesterOutAndMatchesTenantAndRooms) {
  registerIn("A", "room1");
  registerIn("B", "room1");
  registerIn("C", "room2");
  registerIn("D", "room1", "other-tenant");
  registerIn("E", "room3");

  // Of the five machines, A is the requester, D sits in another tenant and E is in a room not
  // asked for. That leaves B from room1 and C from room2.
  auto r = send("A", RegistryReq{.cmd = "list", .rooms = {"room1", "room2"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(peersOf(r), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(r.signalVersion, "v9");
  // The observed address comes from the Caller that send builds, not from the addrs the machine
  // announced about itself.
  EXPECT_EQ(r.listeners[0].observed, "/ip4/127.0.0.1/tcp/5");
  EXPECT_FALSE(r.listeners[0].updated.empty());

  // A single room works as well as a list, and the tenant keeps D apart.
  EXPECT_EQ(
      peersOf(send("A", RegistryReq{.cmd = "list", .room = "room1", .tenant = "other-tenant"})),
      (std::vector<std::string>{"D"}));
  // Unregister removes the machine from later lists.
  EXPECT_TRUE(send("B", RegistryReq{.cmd = "unregister"}).ok);
  // C is still registered, but in room2, and A is the requester, so room1 has nobody left to show.
  EXPECT_EQ(peersOf(send("A", RegistryReq{.cmd = "list", .rooms = {"room1"}})),
            std::vector<std::string>{});
}

TEST_F(RegistryTest, LookupAndWhereStayInsideTheTenantAndRoom) {
  registerIn("A", "room1");
  registerIn("B", "room1", "t2");
  // X never registers: a caller may look up others without being registered itself. B uses the
  // same room name under tenant t2, so A is the only match.
  auto found = send("X", RegistryReq{.cmd = "lookup", .room = "room1"});
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.peer, "A");
  EXPECT_EQ(found.addrs, std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001"});
  EXPECT_EQ(found.hostname, "A-host");

  auto missing = send("X", RegistryReq{.cmd = "lookup", .room = "room9"});
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.err.empty());
  // A machine does not find itself.
  EXPECT_FALSE(send("A", RegistryReq{.cmd = "lookup", .room = "room1"}).ok);

  // Peers that don't match are left out of the answer: B is registered only under t2 and Z not at
  // all, yet A still comes back.
  EXPECT_EQ(peersOf(send("X", RegistryReq{.cmd = "where", .peers = {"A", "B", "Z"}})),
            std::vector<std::string>{"A"});
  // With a room given, both conditions must hold. A is a requested peer but sits in room1, so
  // nothing matches.
  EXPECT_EQ(peersOf(send("X", RegistryReq{.cmd = "where", .room = "room2", .peers = {"A"}})),
            std::vector<std::string>{});
  EXPECT_EQ(peersOf(send("X", RegistryReq{.cmd = "where", .peers = {"A", "B"}, .tenant = "t2"})),
            std::vector<std::string>{"B"});
}

TEST_F(RegistryTest, HeldMailIsHandedOutOnceInTheRecipientsNextRegister) {
  wire::KnockMail knock{
      .from = "S", .to = "R", .code = "c1", .at = 5, .sig = "c2ln", .pub = "cHVi"};
  wire::ChatMail chat{.from = "S", .to = "R", .id = "m1", .at = 6, .box = "Ym94"};
  // R has not registered yet. Mail is held by tenant and recipient name alone, so it can be left
  // before the recipient first appears.
  EXPECT_TRUE(send("S", RegistryReq{.cmd = "mail", .mail = knock}).ok);
  EXPECT_TRUE(send("S", RegistryReq{.cmd = "chatmail", .chatMail = chat}).ok);
  // Mail for R under another tenant is not R's mail here.
  EXPECT_TRUE(send("S", RegistryReq{.cmd = "mail", .mail = knock, .tenant = "t2"}).ok);

  auto first = registerIn("R", "room1");
  ASSERT_EQ(first.mail.size(), 1u);
  EXPECT_EQ(first.mail[0].code, "c1");
  ASSERT_EQ(first.chatMail.size(), 1u);
  EXPECT_EQ(first.chatMail[0].box, "Ym94");

  // Without the held_repeat switch one reply uses the mail up, so the second register finds
  // nothing.
  auto second = registerIn("R", "room1");
  EXPECT_TRUE(second.mail.empty());
  EXPECT_TRUE(second.chatMail.empty());
  // The two registers above were made in the default tenant and must leave the t2 copy alone; it
  // is still there for R's first register under t2.
  EXPECT_EQ(registerIn("R", "room1", "t2").mail.size(), 1u);
}

TEST_F(RegistryTest, HeldRepeatHandsHeldMailOutInSeveralReplies) {
  const Json twice = Json::parse(R"({"held_repeat": 2})");
  EXPECT_TRUE(send("S", RegistryReq{.cmd = "chatmail",
                                    .chatMail = wire::ChatMail{.from = "S", .to = "R", .id = "m1"}})
                  .ok);
  // This local name hides the fixture's registry inside the test; send is a member function and
  // still reaches the real one. The switch goes with the registers, not with the deposit, because
  // the repeat count matters when mail is handed out.
  auto reg = [&] { return send("R", RegistryReq{.cmd = "register", .room = "r"}, twice); };
  // With a count of 2 the same message appears in the first and second reply and is gone from the
  // third.
  EXPECT_EQ(reg().chatMail.size(), 1u);
  EXPECT_EQ(reg().chatMail.size(), 1u);
  EXPECT_TRUE(reg().chatMail.empty());
}

TEST_F(RegistryTest, AMachineThatLeftIsStillFoundByItsCodeOnly) {
  registerIn("B", "room1", "", {"code-b"});
  ASSERT_TRUE(send("B", RegistryReq{.cmd = "unregister"}).ok);
  // The addresses checked below are those of B's last register, kept after it unregistered.
  auto found = send("X", RegistryReq{.cmd = "resolve", .token = "code-b", .kind = "card"});
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.peer, "B");
  EXPECT_EQ(found.addrs, std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001"});
  // This has to run before C registers in room1 further down, since C would then be a match for
  // the lookup.
  EXPECT_FALSE(send("X", RegistryReq{.cmd = "lookup", .room = "room1"}).ok);
  EXPECT_TRUE(send("X", RegistryReq{.cmd = "where", .peers = {"B"}}).listeners.empty());
  // The code stays B's while B is away, and B gets it back when it returns.
  EXPECT_EQ(registerIn("C", "room1", "", {"code-b"}).cardsTaken,
            std::vector<std::string>{"code-b"});
  // C's attempt in between must not have moved the code, so B is told of no conflict.
  EXPECT_TRUE(registerIn("B", "room1", "", {"code-b"}).cardsTaken.empty());
}

TEST_F(RegistryTest, RefusesMailThatIsNotFromTheCallerOrHasNoRecipient) {
  struct Case {
    const char* name;
    RegistryReq req;
  };
  // Every case is sent by S. The cases from Z fail on the sender, while the one without a
  // recipient names S correctly and so fails only on its empty "to".
  const Case cases[] = {
      {"knock from another peer", {.cmd = "mail", .mail = wire::KnockMail{.from = "Z", .to = "R"}}},
      {"knock without recipient", {.cmd = "mail", .mail = wire::KnockMail{.from = "S"}}},
      {"knock missing", {.cmd = "mail"}},
      {"chat from another peer",
       {.cmd = "chatmail", .chatMail = wire::ChatMail{.from = "Z", .to = "R"}}},
      {"chat missing", {.cmd = "chatmail"}},
  };
  for (const auto& c : cases) {
    auto r = send("S", c.req);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.err.empty()) << c.name;
  }
  // A refusal must also store nothing: the knock from Z was addressed to R and would show up here
  // if it had been kept.
  EXPECT_TRUE(registerIn("R", "room1").mail.empty());
}

TEST_F(RegistryTest, ContactCodesAreHeldByOneMachineAndResolveToIt) {
  EXPECT_TRUE(registerIn("A", "room1", "", {"code-a", "code-b"}).cardsTaken.empty());
  // Codes are judged one by one. The clash over code-a is reported, but code-c is still granted,
  // as the resolve below shows.
  auto b = registerIn("B", "room1", "", {"code-a", "code-c"});
  EXPECT_EQ(b.cardsTaken, std::vector<std::string>{"code-a"});

  auto found = send("X", RegistryReq{.cmd = "resolve", .token = "code-c", .kind = "card"});
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.peer, "B");
  EXPECT_EQ(found.hostname, "B-host");

  // A code A stops sending is free for B.
  registerIn("A", "room1", "", {"code-b"});
  // A's last register sent only code-b, which released code-a, so B can now claim it without a
  // conflict.
  EXPECT_TRUE(registerIn("B", "room1", "", {"code-a"}).cardsTaken.empty());

  auto unknown = send("X", RegistryReq{.cmd = "resolve", .token = "nope", .kind = "card"});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.err, "");  // the sender supplies its own text
  // code-b is a live code held by A, so the refusal can only come from the kind. The error names
  // the kind, unlike the empty one for an unknown card.
  auto share = send("X", RegistryReq{.cmd = "resolve", .token = "code-b", .kind = "share"});
  EXPECT_FALSE(share.ok);
  EXPECT_NE(share.err.find("kind=share"), std::string::npos);
  // Another tenant does not see the code.
  EXPECT_FALSE(
      send("X", RegistryReq{.cmd = "resolve", .token = "code-b", .kind = "card", .tenant = "t"})
          .ok);
}

TEST_F(RegistryTest, SwitchesRefuseAndChangeWhatIsAnnounced) {
  // Each key under "refuse" names a command and its value is the error text to return. An empty
  // text still refuses, so it is the presence of the key that counts.
  const Json sw = Json::parse(R"({"refuse": {"lookup": "busy", "where": ""},
      "list_unknown": true, "relays": ["/ip4/9.9.9.9/tcp/1/p2p/Q"], "warn": "update me",
      "cards_taken": ["mine"]})");
  auto lookup = send("A", RegistryReq{.cmd = "lookup", .room = "r"}, sw);
  EXPECT_FALSE(lookup.ok);
  // No machine is in the room, so the lookup would fail anyway; the text "busy" is what proves the
  // switch answered.
  EXPECT_EQ(lookup.err, "busy");
  auto where = send("A", RegistryReq{.cmd = "where", .peers = {"B"}}, sw);
  EXPECT_FALSE(where.ok);
  EXPECT_EQ(where.err, "");
  auto list = send("A", RegistryReq{.cmd = "list", .rooms = {"r"}}, sw);
  EXPECT_FALSE(list.ok);
  EXPECT_NE(list.err.find("unknown cmd"), std::string::npos);

  // No machine holds "mine"; it is reported as taken only because the switch lists it, while
  // "free" goes through.
  auto reg = send("A", RegistryReq{.cmd = "register", .room = "r", .cards = {"mine", "free"}}, sw);
  EXPECT_TRUE(reg.ok);
  EXPECT_EQ(reg.relays, std::vector<std::string>{"/ip4/9.9.9.9/tcp/1/p2p/Q"});
  EXPECT_EQ(reg.warn, "update me");
  EXPECT_EQ(reg.cardsTaken, std::vector<std::string>{"mine"});

  // The same machine registers again without switches and gets the relays from the options and no
  // warning, so nothing from the switched request may stick.
  auto plain = registerIn("A", "r");
  EXPECT_EQ(plain.relays, std::vector<std::string>{"/ip4/1.2.3.4/tcp/1/p2p/R"});
  EXPECT_EQ(plain.warn, "");
  EXPECT_EQ(plain.signalVersion, "v9");
}

TEST_F(RegistryTest, CorruptSwitchesDamageHandedOutBoxesAndSignatures) {
  // The two deposits and B's register are sent without switches, so the registry holds them intact
  // and the damage can only arise when they are handed out.
  send("S", RegistryReq{.cmd = "mail",
                        .mail = wire::KnockMail{.from = "S", .to = "R", .sig = "c2lnbmF0dXJl"}});
  send("S", RegistryReq{.cmd = "chatmail",
                        .chatMail = wire::ChatMail{.from = "S", .to = "R", .box = "Ym94Ym94"}});
  send("B", RegistryReq{.cmd = "register", .room = "r", .boxPub = "cHVi", .boxSig = "c2lnc2ln"});
  const Json sw = Json::parse(R"({"corrupt_box": true, "corrupt_sig": true})");

  auto r = reg.handle(RegistryReq{.cmd = "register", .room = "r"}, Caller{"R", "", kNow}, sw).resp;
  ASSERT_EQ(r.mail.size(), 1u);
  ASSERT_EQ(r.chatMail.size(), 1u);
  EXPECT_NE(r.mail[0].sig, "c2lnbmF0dXJl");
  // The length stays the same because one character is replaced, not removed, so the receiver gets
  // as far as the signature check.
  EXPECT_EQ(r.mail[0].sig.size(), std::string("c2lnbmF0dXJl").size());
  EXPECT_NE(r.chatMail[0].box, "Ym94Ym94");
  // R is left out as the requester, so the single entry is B.
  auto listed = send("R", RegistryReq{.cmd = "list", .rooms = {"r"}}, sw);
  ASSERT_EQ(listed.listeners.size(), 1u);
  EXPECT_NE(listed.listeners[0].boxSig, "c2lnc2ln");
  // Only the signature changes. The public key arrives intact, so a reader sees a good key with a
  // signature that does not fit it.
  EXPECT_EQ(listed.listeners[0].boxPub, "cHVi");
}

TEST_F(RegistryTest, AccountRosterFollowsValidAssertionsAndPushesChanges) {
  // The default expiry lies 100'000'000 seconds after kNow. Tests pass another value to get an
  // expired assertion, or a peer other than the caller to get one that does not fit.
  auto assertFor = [](const std::string& peer, std::int64_t exp = 1'900'000'000) {
    return wire::AccountAssert{.peer = peer, .account = "acct", .exp = exp, .sig = "ok"};
  };
  // Returns the whole outcome, because joining an account shows in two places: the roster in the
  // caller's own reply and the pushes to the other members.
  auto regWith = [&](const std::string& peer, wire::AccountAssert a) {
    return reg.handle(RegistryReq{.cmd = "register",
                                  .addrs = {"/ip4/10.0.0.2/tcp/1"},
                                  .hostname = peer + "-host",
                                  .room = "r",
                                  .assertion = a},
                      Caller{peer, "", kNow});
  };
  auto first = regWith("A", assertFor("A"));
  ASSERT_EQ(first.resp.roster.size(), 1u);
  EXPECT_EQ(first.resp.roster[0].host, "A-host");
  // The caller is left out of the pushes, since its reply already carries the roster; with A alone
  // in the account nobody remains to be told.
  EXPECT_TRUE(first.pushes.empty());

  // A second machine joins: it gets the roster, and A is told.
  auto second = regWith("B", assertFor("B"));
  EXPECT_EQ(second.resp.roster.size(), 2u);
  ASSERT_EQ(second.pushes.size(), 1u);
  EXPECT_EQ(second.pushes[0].peer, "A");
  EXPECT_EQ(second.pushes[0].push.roster.size(), 2u);
  EXPECT_EQ(second.pushes[0].push.app, "zarvane");

  // Assertions that do not fit the caller or have expired give no roster.
  EXPECT_TRUE(regWith("C", assertFor("A")).resp.roster.empty());
  // The assertion names C correctly but expired at second 1, so time alone rules it out.
  EXPECT_TRUE(regWith("C", assertFor("C", 1)).resp.roster.empty());

  auto rename = reg.handle(RegistryReq{.cmd = "roster",
                                       .kind = "rename",
                                       .assertion = assertFor("A"),
                                       .target = "B",
                                       .alias = "laptop"},
                           Caller{"A", "", kNow});
  ASSERT_TRUE(rename.resp.ok);
  // Index 1 is B: the check relies on A coming before B in the returned roster.
  EXPECT_EQ(rename.resp.roster[1].alias, "laptop");
  ASSERT_EQ(rename.pushes.size(), 1u);
  // A made the change and sees it in its reply, so only B gets a push.
  EXPECT_EQ(rename.pushes[0].peer, "B");

  auto forget = reg.handle(
      RegistryReq{.cmd = "roster", .kind = "forget", .assertion = assertFor("A"), .target = "B"},
      Caller{"A", "", kNow});
  EXPECT_EQ(forget.resp.roster.size(), 1u);
  // A belongs to the account, but this request carries no assertion. Membership from an earlier
  // register is not enough to change the roster.
  EXPECT_FALSE(send("A", RegistryReq{.cmd = "roster", .kind = "rename", .target = "A"}).ok);
}

TEST(RegistryOptionsTest, AVerifierCanRefuseAnAssertion) {
  // With a verifier set, a non-empty signature is no longer enough: "bad" would pass under the
  // default rule and must fail here.
  Registry reg(RegistryOptions{
      .verifyAssert = [](const wire::AccountAssert& a) { return a.sig == "good"; }});
  // Peer, account and expiry are the same in both calls, so the signature alone decides. A roster
  // size of 0 means the machine did not join the account.
  auto withSig = [&](const char* sig) {
    return reg
        .handle(RegistryReq{.cmd = "register",
                            .assertion =
                                wire::AccountAssert{
                                    .peer = "A", .account = "x", .exp = 1'900'000'000, .sig = sig}},
                Caller{"A", "", kNow})
        .resp.roster.size();
  };
  EXPECT_EQ(withSig("bad"), 0u);
  EXPECT_EQ(withSig("good"), 1u);
}

TEST(RegistryMailCodeTest, AppendsEachCodeAsOneLine) {
  // The process id in the name keeps test processes running at the same time from writing to one
  // file.
  auto path = std::filesystem::path(::testing::TempDir()) /
              ("mailcodes-" + std::to_string(::getpid()) + ".jsonl");
  // The registry appends, so a file left by an earlier run with the same process id would add to
  // the line count.
  std::filesystem::remove(path);
  Registry reg(RegistryOptions{.mailCodePath = path.string()});
  auto send = [&](std::string email, std::string code) {
    return reg
        .handle(
            RegistryReq{
                .cmd = "mailcode", .mailEmail = email, .mailCode = code, .mailDevice = "pc"},
            Caller{"A", "", kNow})
        .resp;
  };
  EXPECT_TRUE(send("a@example.com", "111").ok);
  EXPECT_TRUE(send("b@example.com", "222").ok);
  // A request without an address must fail and leave no line; the count of 2 below covers the
  // second part.
  EXPECT_FALSE(send("", "333").ok);

  // The registry still exists here, so each line must have reached the file by the time handle
  // returned, not only when the registry is destroyed.
  std::ifstream f(path);
  std::string line;
  std::vector<Json> lines;
  while (std::getline(f, line)) lines.push_back(Json::parse(line));
  // Removed before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["email"], "a@example.com");
  EXPECT_EQ(lines[1]["code"], "222");
  EXPECT_EQ(lines[1]["device"], "pc");
  // The peer is taken from the Caller; the request itself does not carry it.
  EXPECT_EQ(lines[1]["peer"], "A");
}

TEST(RegistryCommandTest, AnUnknownCommandIsNamedInTheError) {
  Registry reg(RegistryOptions{});
  auto r = reg.handle(RegistryReq{.cmd = "dance"}, Caller{"A", "", kNow}).resp;
  EXPECT_FALSE(r.ok);
  // The whole text is compared, so the command has to be repeated exactly as it was sent.
  EXPECT_EQ(r.err, "unknown cmd: dance");
}

}  // namespace
}  // namespace zv::doubles
