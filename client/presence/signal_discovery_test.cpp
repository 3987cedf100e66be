/*
 * Checks signal discovery without a network: parsing the -signal text, turning a web answer into
 * address candidates, choosing between the two sources, and the log and countdown text. A scripted
 * getter stands in for the web service and records which URLs were asked, so the tests can also
 * show when no request went out. Error texts are compared by their beginning, which leaves the
 * wording of lower-level causes free. The retry loop runs on its own thread and is ended through
 * its context.
 */
#include "client/presence/signal_discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/presence/signal_test_util.h"

namespace zv::presence {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::peerFromSeed;

// Keeps the order of the list, so comparing its result checks the preference order of the
// addresses too.
std::vector<std::string> texts(const PeerAddrs& p) {
  std::vector<std::string> out;
  for (const auto& a : p.addrs) out.push_back(a.toString());
  return out;
}

TEST(ParseSignal, TakesSeveralAddressesOfOnePeerAndRefusesTwoPeers) {
  const auto a = peerFromSeed(1).toBase58();
  const auto b = peerFromSeed(2).toBase58();
  // The blanks and the empty piece between the two commas must be skipped. Both addresses end in
  // the same id, which goes to ok->id and is cut from the stored addresses.
  auto ok = ParseSignal(" /ip4/192.0.2.1/tcp/4101/p2p/" + a +
                        " ,, /dns/s.example/udp/4101/quic-v1/p2p/" + a);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->id.toBase58(), a);
  EXPECT_EQ(texts(*ok), (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4101",
                                                  "/dns/s.example/udp/4101/quic-v1"}));

  struct Case {
    std::string text, want;
  } bad[] = {
      {"/ip4/192.0.2.1/tcp/1/p2p/" + a + ",/ip4/192.0.2.2/tcp/1/p2p/" + b,
       "-signal names two different peers (" + a + " and " + b +
           "); several addresses are allowed, but they must all be the same signal"},
      {" , ", "invalid -signal multiaddr \" , \": no address in it"},
      {"/ip4/192.0.2.1/tcp/1", "invalid -signal multiaddr \"/ip4/192.0.2.1/tcp/1\": "},
      {"nonsense", "invalid -signal multiaddr \"nonsense\": "},
  };
  for (const auto& c : bad) {
    auto got = ParseSignal(c.text);
    ASSERT_FALSE(got) << c.text;
    // Comparing a prefix lets the last two cases omit the parser's own reason. An error shorter
    // than the wanted text still fails, since substr then returns the shorter string.
    EXPECT_EQ(got.error().text.substr(0, c.want.size()), c.want);
  }
}

// The getter keeps a pointer to this object, so the object must outlive it. The reply is read at
// call time: changing it later also affects getters already handed out.
struct FakeWeb {
  std::vector<std::string> asked;
  Result<http::ClientResponse> reply = http::ClientResponse{200, ""};
  WebGet get() {
    return [this](const std::string& url) {
      asked.push_back(url);
      return reply;
    };
  }
};

// Answer addresses that carry the signal's id are kept without it (and once); those naming
// another peer are dropped.
TEST(WebDiscovery, AsksApiInfoAndBuildsCandidatesQuicFirstOnTheAnswersPort) {
  const auto id = peerFromSeed(1).toBase58();
  const auto other = peerFromSeed(2).toBase58();
  FakeWeb web;
  web.reply = http::ClientResponse{
      200,
      R"({"peer":")" + id +
          R"(","port":4101,"addrs":["/ip4/198.51.100.4/tcp/9","bad","/dns/signal.example/tcp/4101/p2p/)" +
          id + R"(","/ip4/198.51.100.5/tcp/9/p2p/)" + other + R"(","/ip4/198.51.100.6/tcp/9/p2p/)" +
          id +
          R"("],"time":"t",)"
          R"("relays":["/ip4/192.0.2.9/tcp/1/p2p/)" +
          id + R"(#eu"],"version":"v0.1.5","x":1})"};
  SignalFacts facts;
  // The two trailing slashes are dropped for the request, while the facts keep the URL as it was
  // given.
  auto got = fetchFromWeb("https://signal.example:8443//", web.get(), &facts);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(web.asked, std::vector<std::string>{"https://signal.example:8443/api/info"});
  EXPECT_EQ(texts(got->signal),
            (std::vector<std::string>{"/dns/signal.example/udp/4101/quic-v1",
                                      "/dns/signal.example/tcp/4101", "/ip4/198.51.100.4/tcp/9",
                                      "/ip4/198.51.100.6/tcp/9"}));
  EXPECT_EQ(got->relays.size(), 1u);
  EXPECT_EQ(facts.webURL(), "https://signal.example:8443//");
  EXPECT_EQ(facts.version(), "v0.1.5");

  struct Case {
    std::string url, first;
  } hosts[] = {
      {"http://127.0.0.1:8080", "/ip4/127.0.0.1/udp/0/quic-v1"},
      {"http://[::1]:8080/", "/ip6/::1/udp/0/quic-v1"},
  };
  // With no addresses in the answer, the two candidates can come only from the URL's host. An IP
  // literal must become ip4 or ip6 instead of dns, without the IPv6 brackets, and port 0 is passed
  // through.
  web.reply = http::ClientResponse{200, R"({"peer":")" + id + R"(","port":0,"addrs":[]})"};
  for (const auto& c : hosts) {
    auto r = fetchFromWeb(c.url, web.get());
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->signal.addrs.size(), 2u);
    EXPECT_EQ(r->signal.addrs[0].toString(), c.first);
  }
}

// The cases follow an answer's way through the code: URL, transport, HTTP status, JSON, peer id,
// addresses. The last one shows that a valid id is not enough: a zoned link-local host and an
// answer without addresses leave no candidate.
TEST(WebDiscovery, ReportsEachWayAnAnswerCanFail) {
  const auto id = peerFromSeed(1).toBase58();
  struct Case {
    std::string url;
    Result<http::ClientResponse> reply;
    std::string want;  // the error's beginning
  } cases[] = {
      {"nohost", http::ClientResponse{200, ""}, "invalid web url \"nohost\""},
      {"http://s.example", makeError(Errc::kIo, "dial tcp: refused"), "dial tcp: refused"},
      {"http://s.example", http::ClientResponse{404, ""}, "http 404 Not Found"},
      {"http://s.example", http::ClientResponse{200, "{"}, "bad json: "},
      {"http://s.example", http::ClientResponse{200, R"({"peer":"xyz","port":1})"},
       "bad peer id \"xyz\": "},
      {"http://[fe80::1%25eth0]:80", http::ClientResponse{200, R"({"peer":")" + id + R"("})"},
       "no usable addrs from http://[fe80::1%25eth0]:80"},
  };
  for (const auto& c : cases) {
    FakeWeb web;
    web.reply = c.reply;
    auto got = fetchFromWeb(c.url, web.get());
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().text.substr(0, c.want.size()), c.want) << got.error().text;
  }
}

TEST(WebDiscovery, ResolveOnceUsesTheSignalFlagBeforeTheWeb) {
  FakeWeb web;
  const auto a = peerFromSeed(3).toBase58();
  auto got = ResolveOnceWithRelays("/ip4/192.0.2.1/tcp/1/p2p/" + a, "http://s.example", web.get());
  ASSERT_TRUE(got);
  EXPECT_TRUE(web.asked.empty());
  EXPECT_TRUE(got->relays.empty());
  // The default reply is an empty body with status 200, so the attempt fails in parsing; the count
  // of one shows that the web was asked.
  EXPECT_FALSE(ResolveOnceWithRelays("", "http://s.example", web.get()));
  EXPECT_EQ(web.asked.size(), 1u);
}

TEST(WebDiscovery, WithNoEndpointNothingIsAskedAndResolveSaysSoOnce) {
  FakeWeb web;
  auto once = ResolveOnceWithRelays("", "", web.get());
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().text, "no signal configured (-signal and -web are both empty)");
  // A configured but broken endpoint still fails as itself.
  EXPECT_EQ(ResolveOnceWithRelays("", " ", web.get()).error().text, "invalid web url \" \"");

  LogLines log;
  SignalFacts facts(log.hook());
  auto ctx = Context::root()->child();
  // Starts out holding a value, so the later check proves that Resolve returned nullopt and not
  // that the variable was left untouched.
  std::optional<PeerAddrs> got = PeerAddrs{};
  std::thread resolver([&] { got = Resolve(ctx, "", "", web.get(), facts); });
  // Until Resolve has said something (bounded, so that a silent Resolve fails instead of hanging).
  for (int i = 0; i < 10000 && log.count("signal discovery") == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // Without an endpoint, Resolve waits for the end of its context, so join would hang without
  // this. The join must also come before got is read, because the other thread writes it.
  ctx->cancel();
  resolver.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(log.take(), std::vector<std::string>{"signal discovery skipped: no signal configured "
                                                 "(-signal and -web are both empty)"});
  EXPECT_TRUE(web.asked.empty());
}

TEST(SignalFactsTest, LogsABuildOnlyWhenItChanges) {
  LogLines log;
  SignalFacts facts(log.hook());
  // The first v1 logs "running", its repeat is silent, and the blank is ignored, which is why v2
  // is reported as a change from v1. noteSignal stores v3 without a line, so the following
  // noteVersion("v3") sees no change.
  facts.noteVersion("v1");
  facts.noteVersion("v1");
  facts.noteVersion("");
  facts.noteVersion("v2");
  facts.noteSignal("http://s", "v3");
  facts.noteVersion("v3");
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"signal is running v1", "signal changed build: v1 -> v2"}));
  EXPECT_EQ(facts.version(), "v3");
}

TEST(SignalFactsTest, CountdownAndAddressNote) {
  // A fixed instant keeps the results independent of the real clock. The label rounds to the
  // nearest second (1400 ms to 1, 2600 ms to 3), shows past times as 0s, and splits 3723 s into
  // 3600 + 120 + 3.
  const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  struct Case {
    std::chrono::milliseconds left;
    std::string want;
  } cases[] = {
      {1400ms, "1s"}, {2600ms, "3s"}, {-5000ms, "0s"}, {3723000ms, "1h2m3s"}, {120000ms, "2m0s"}};
  for (const auto& c : cases) EXPECT_EQ(RetryCountdownLabel(now + c.left, now), c.want);
  EXPECT_EQ(RetryCountdownLabel({}, now), "");

  const auto p = testing::peerAt(1, {"/ip4/192.0.2.1/tcp/1", "/ip4/192.0.2.1/udp/1/quic-v1"});
  const auto id = p.id.toBase58();
  EXPECT_EQ(AddrNote(p),
            "/ip4/192.0.2.1/tcp/1/p2p/" + id + " /ip4/192.0.2.1/udp/1/quic-v1/p2p/" + id);
  EXPECT_EQ(AddrNote(PeerAddrs{}), "");
}

}  // namespace
}  // namespace zv::presence
