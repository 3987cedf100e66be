/*
 * Checks the text of registry requests, the search for the end of a reply fed in pieces, and what
 * a registration or a goodbye makes of the link's answer. Both run against FakeLink, which notes
 * the request, time limit and relay permission and hands back a result the test has set, so no
 * stream is opened. The last test leaves the link aside and runs GoodbyeSlot from several threads
 * at once.
 */
#include "client/presence/registry_exchange.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/presence/goodbye.h"
#include "client/presence/signal_test_util.h"

namespace zv::presence {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;

TEST(RegistryFraming, RequestIsOneCompactLineWithEmptyFieldsLeftOut) {
  EXPECT_EQ(requestLine(buildUnregisterRequest("")),
            "{\"cmd\":\"unregister\",\"app\":\"zarvane\"}\n");
  EXPECT_EQ(requestLine(buildUnregisterRequest("lab")),
            "{\"cmd\":\"unregister\",\"app\":\"zarvane\",\"tenant\":\"lab\"}\n");
}

TEST(RegistryFraming, ScannerFindsTheEndOfTheReplyByteByByte) {
  const std::string reply = R"(  {"ok":true,"err":"a } \" { [","relays":["x"],"n":{"m":[]}})";
  ReplyScanner sc;
  std::optional<std::size_t> end;
  std::size_t fed = 0;
  // The line feed and the second object stand for bytes after the reply; the scanner has to report
  // the end before either is fed.
  const std::string wire = reply + "\n{\"next\":1}";
  // The increment still runs after the round that sets end, so fed then counts the closing brace
  // as well and equals reply.size().
  for (; fed < wire.size() && !end; ++fed) {
    auto r = sc.feed(std::string_view(wire).substr(fed, 1));
    ASSERT_TRUE(r) << r.error().text;
    end = *r;
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(fed, reply.size());
  // The two leading blanks are consumed but not stored, hence substr(2). The brace and the escaped
  // quote inside err must not end the value early.
  EXPECT_EQ(sc.value(), reply.substr(2));
  auto resp = decodeReply(sc.value());
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->ok);
  EXPECT_EQ(resp->err, "a } \" { [");
}

TEST(RegistryFraming, ScannerRefusesNonObjectsAndOversizedReplies) {
  ReplyScanner a;
  auto notObject = a.feed(" [1]");
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().kind, Errc::kProtocol);

  ReplyScanner b;
  // Eight bytes of opening text plus kMaxReplyBytes letters go past the limit by eight, and the
  // string is never closed, so the size is what ends the scan.
  const std::string big = "{\"err\":\"" + std::string(kMaxReplyBytes, 'x');
  auto tooLarge = b.feed(big);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().kind, Errc::kTooLarge);
}

TEST(RegistryFraming, ReplyWithoutOkIsARefusalAndUnknownKeysAreIgnored) {
  auto noOk = decodeReply(R"({"err":"x"})");
  ASSERT_TRUE(noOk);
  EXPECT_FALSE(noOk->ok);
  auto extra = decodeReply(R"({"ok":true,"future":{"a":1}})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->ok);
  // A missing ok decodes as false, but an ok of the wrong type is a decoding error.
  EXPECT_FALSE(decodeReply(R"({"ok":"yes"})"));
}

TEST(RegisterRequest, CarriesTheMachineAndDropsRepeatedAddresses) {
  RegisterFacts f;
  f.tenant = "lab";
  f.hostAddrs = {"/ip4/192.0.2.1/tcp/4101", "/ip4/192.0.2.1/udp/4101/quic-v1"};
  // The second entry repeats a host address: four addresses go in and three come out, in order of
  // first appearance with host addresses ahead of circuit ones.
  f.circuitAddrs = {"/ip4/192.0.2.9/tcp/1/p2p/R/p2p-circuit", "/ip4/192.0.2.1/tcp/4101"};
  // A name of blanks and tabs counts as none, so the host name comes from systemHostName.
  f.machineName = "  \t";
  f.systemHostName = [] { return std::string("box"); };
  f.room = std::string(64, 'a');
  f.os = "Linux (amd64)";
  f.relayRtt = {{"R", 12}};
  auto req = buildRegisterRequest(f);
  EXPECT_EQ(req.cmd, "register");
  EXPECT_EQ(req.app, "zarvane");
  EXPECT_EQ(req.tenant, "lab");
  EXPECT_EQ(req.hostname, "box");
  EXPECT_EQ(req.addrs,
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4101", "/ip4/192.0.2.1/udp/4101/quic-v1",
                                      "/ip4/192.0.2.9/tcp/1/p2p/R/p2p-circuit"}));
  f.machineName = " desk ";
  EXPECT_EQ(buildRegisterRequest(f).hostname, "desk");
  EXPECT_FALSE(req.assertion);
}

wire::RegistryResp reply(bool ok, std::string err = "") {
  wire::RegistryResp r;
  r.ok = ok;
  r.err = std::move(err);
  return r;
}

struct FakeLink : RegistryLink {
  struct Sent {
    wire::RegistryReq req;
    std::chrono::seconds limit;
    bool allowLimited;
  };
  std::vector<Sent> sent;
  // The qualified name is needed because the member being declared hides the free function reply
  // inside the struct.
  Result<wire::RegistryResp> reply = presence::reply(true);
  Status sendStatus;
  Result<wire::RegistryResp> exchange(const PeerAddrs&, const wire::RegistryReq& req,
                                      std::chrono::seconds limit, bool allowLimited) override {
    sent.push_back({req, limit, allowLimited});
    return reply;
  }
  Status sendIgnoringReply(const PeerAddrs&, const wire::RegistryReq& req,
                           std::chrono::seconds limit, bool allowLimited) override {
    sent.push_back({req, limit, allowLimited});
    return sendStatus;
  }
};

TEST(RegisterWithSignal, ARefusalWithoutAReasonStillSaysWhatHappened) {
  struct Case {
    std::string err, want;
  } cases[] = {{"", std::string(kRefusedWithoutReason)}, {"room is full", "room is full"}};
  for (const auto& c : cases) {
    FakeLink link;
    auto refused = reply(false, c.err);
    refused.signalVersion = "v9";
    link.reply = refused;
    std::string noted;
    RegisterSinks sinks;
    sinks.noteSignalVersion = [&](std::string_view v) { noted = v; };
    LogLines log;
    auto got = registerWithSignal(link, {}, {}, sinks, log.hook());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_EQ(noted, "v9");  // passed on whatever ok says
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(link.sent.at(0).limit, kRegistryLimit);
    EXPECT_FALSE(link.sent.at(0).allowLimited);
  }
}

TEST(RegisterWithSignal, AnAcceptedReplyFeedsOnlyTheStoresItNames) {
  FakeLink link;
  auto accepted = reply(true);
  accepted.cardsTaken = {"c1"};
  link.reply = accepted;
  int cards = 0, knocks = 0, roster = 0;
  // Starts at a value the reply cannot produce, so the 0 seen below proves that putRoster ran and
  // was given an empty list.
  std::size_t rosterSize = 99;
  RegisterSinks sinks;
  sinks.replaceTakenCards = [&](const auto&) { ++cards; };
  sinks.fileMailedKnocks = [&](const auto&) { ++knocks; };
  sinks.putRoster = [&](const auto& r) {
    ++roster;
    rosterSize = r.size();
  };
  RegisterFacts f;
  f.hostAddrs = {"/ip4/192.0.2.1/tcp/1"};
  f.circuitAddrs = {"/ip4/192.0.2.9/tcp/1/p2p/R/p2p-circuit"};
  LogLines log;
  ASSERT_TRUE(registerWithSignal(link, {}, f, sinks, log.hook()));
  EXPECT_EQ(cards, 1);
  EXPECT_EQ(knocks, 0);
  EXPECT_EQ(roster, 0);  // no assertion went out
  // One host address and one circuit address make the two advertised, of which one runs via a
  // relay.
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "[listener] registered with signal (2 addrs advertised, 1 via relay)"});

  // The reply stays the same; the assertion in the request is what makes its empty roster count as
  // an answer.
  f.assertion = wire::AccountAssert{"p", "acct", 1, "s"};
  ASSERT_TRUE(registerWithSignal(link, {}, f, sinks, log.hook()));
  EXPECT_EQ(roster, 1);
  EXPECT_EQ(rosterSize, 0u);  // an empty roster replaces the stored one
}

TEST(Goodbye, SendsUnregisterWithinTwoSecondsOverAnyConnection) {
  FakeLink link;
  LogLines log;
  sayGoodbyeToSignal(link, {}, "lab", log.hook());
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(requestLine(link.sent[0].req),
            "{\"cmd\":\"unregister\",\"app\":\"zarvane\",\"tenant\":\"lab\"}\n");
  EXPECT_EQ(link.sent[0].limit, 2s);
  EXPECT_TRUE(link.sent[0].allowLimited);
  EXPECT_EQ(log.count("[listener] told the signal this machine is stopping"), 1);

  // A failed send adds no success line: the count stays at the one from the first goodbye.
  link.sendStatus = makeError(Errc::kTimeout, "deadline");
  sayGoodbyeToSignal(link, {}, "lab", log.hook());
  EXPECT_EQ(log.count("told the signal"), 1);
}

TEST(Goodbye, RunsTheLastArmedFunctionOnceEvenWhenCalledConcurrently) {
  GoodbyeSlot slot;
  std::atomic<int> first{0}, last{0};
  // Set as the armed function's last step, so a run() that returned while another thread was still
  // inside it would find false here.
  std::atomic<bool> finished{false};
  slot.arm([&] { ++first; });
  // Arming again replaces the first function, which is why first stays 0.
  slot.arm([&] {
    ++last;
    std::this_thread::yield();
    finished = true;
  });
  std::vector<std::thread> callers;
  std::atomic<int> sawUnfinished{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      slot.run();
      if (!finished) ++sawUnfinished;  // every caller returns only after the goodbye ran
    });
  }
  for (auto& t : callers) t.join();
  slot.run();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(sawUnfinished, 0);

  GoodbyeSlot empty;
  empty.run();  // nothing armed: nothing to do, and no crash
}

}  // namespace
}  // namespace zv::presence
