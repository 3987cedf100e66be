// The signal loop on our own libp2p host against a zv-testnet process over loopback:
// discovery through its web service, the reservation on the signal or on a relay, the
// registration, and the goodbye.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "client/presence/goodbye.h"
#include "client/presence/signal_host.h"
#include "client/presence/signal_test_util.h"
#include "core/http/client.h"
#include "core/http/server.h"
#include "core/json/gojson.h"
#include "libp2p/relay/client.h"
#include "libp2p/testing/runner.h"
#include "tests/signal/testnet_fixture.h"

namespace zv::presence {
namespace {

// A listener-side host with the relay client, and the signal loop on its own thread.
class Listener {
 public:
  // Builds from the bottom up, each object taking the ones made before it, and starts the loop
  // thread last, because that thread uses nearly all of them at once.
  explicit Listener(std::string webURL) {
    libp2p::HostOptions opts;
    opts.identity = libp2p::PrivateKey::generateEd25519().value();
    host_ = libp2p::Host::create(pool_.executor(), std::move(opts)).value();
    relay_ = libp2p::relay::Client::attach(host_);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    EXPECT_TRUE(host_->listen({libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()}));
    net_ = std::make_unique<HostRelayNet>(host_, relay_);
    holds_ = std::make_unique<RelayHolds>("", *net_, log_.hook());
    link_ = std::make_unique<HostRegistryLink>(host_);
    // The host name and system text given here are the ones the registration test expects to find
    // at the signal.
    HostLoopDeps::Config cfg{"", webURL, [] { return std::string(64, 'c'); },
                             [] { return std::string("lab-box"); }, "Linux (amd64)"};
    deps_ = std::make_unique<HostLoopDeps>(host_, cfg, ctx_, wake_, facts_);
    loop_ = std::make_shared<SignalLoop>(SignalLoop::Options{"", webURL, "", nullptr}, *deps_,
                                         *holds_, *link_, log_.hook());
    // The thread captures this, so the Listener must stay in place and must join the thread before
    // its members go.
    loopThread_ = std::thread([this] { maintainListener(ctx_, loop_, goodbye_, nullptr); });
  }
  // The loop is joined first, since it still uses the host; only then is the host closed and the
  // pool stopped.
  ~Listener() {
    stop();
    host_->close();
    pool_.stop();  // before the members its handlers use go
  }
  // Cancelling comes before the join, as the context is what ends the loop. A second call does no
  // harm: after the join the thread is no longer joinable, so a test may stop early and the
  // destructor stop again.
  void stop() {
    ctx_->cancel();
    if (loopThread_.joinable()) loopThread_.join();
  }
  void goodbye() { goodbye_.run(); }
  RelayHolds& holds() { return *holds_; }
  WakeChannel& wake() { return wake_; }

  bool logged(std::string_view needle) { return log_.count(needle) > 0; }

 private:
  // Declared first and therefore destroyed last: without the explicit stop in the destructor its
  // two threads could still run handlers while the members below are being destroyed.
  libp2p::test::Runner pool_{2};
  libp2p::HostPtr host_;
  std::shared_ptr<libp2p::relay::Client> relay_;
  testing::LogLines log_;
  // One context is shared by the dependencies and the loop thread, so a single cancel reaches
  // both.
  ContextPtr ctx_ = Context::root();
  WakeChannel wake_;
  SignalFacts facts_;
  // Handed to the loop thread and run from the test thread; the tests do so only after stop() has
  // joined the loop.
  GoodbyeSlot goodbye_;
  std::unique_ptr<HostRelayNet> net_;
  std::unique_ptr<RelayHolds> holds_;
  std::unique_ptr<HostRegistryLink> link_;
  std::unique_ptr<HostLoopDeps> deps_;
  std::shared_ptr<SignalLoop> loop_;
  std::thread loopThread_;
};

TEST(SignalPresence, RegistersACircuitAddressOnASignalThatNamesNoRelaysAndSaysGoodbyeOnce) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  Listener l(net.url("web"));
  ASSERT_TRUE(eventually([&] {
    // Any registration so far may satisfy the wait; the fields checked afterwards are read from
    // the latest one.
    for (const auto& r : net.signalRequests("register")) {
      for (const auto& a : r.value("addrs", Json::array())) {
        if (a.get<std::string>().ends_with("/p2p-circuit")) return true;
      }
    }
    return false;
  }));
  const auto reg = net.signalRequests("register").back();
  EXPECT_EQ(reg["app"], "zarvane");
  // regex_match has to cover the whole string, so this demands exactly 64 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(reg["room"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(reg["os"], "Linux (amd64)");
  EXPECT_EQ(reg["hostname"], "lab-box");
  EXPECT_TRUE(l.logged("[listener] signal discovered via " + net.url("web")));
  EXPECT_TRUE(l.logged("[listener] relay reservation on " + net.ready()["peer"].get<std::string>() +
                       " ok (no region, "));
  EXPECT_EQ(l.holds().heldIDs().count(net.ready()["peer"].get<std::string>()), 1u);

  // With the loop joined first, no further registration can follow the goodbye.
  l.stop();
  l.goodbye();
  // The repeated call must not send a second unregister.
  l.goodbye();
  EXPECT_TRUE(eventually([&] { return net.signalRequests("unregister").size() == 1; }));
  EXPECT_TRUE(l.logged("[listener] told the signal this machine is stopping"));
}

TEST(SignalPresence, ANamedRelayIsReservedAndRegisteredInTheSamePass) {
  Testnet net({"signal", "web", "relay"});
  ASSERT_TRUE(net.up());
  const auto relays = net.ready()["relays"];
  ASSERT_FALSE(relays.empty());
  // Starts with no named relays, so the first registration comes before the relay is introduced.
  net.setSwitches({{"relays", Json::array()}});
  Listener l(net.url("web"));
  ASSERT_TRUE(eventually([&] { return !net.signalRequests("register").empty(); }));

  // The signal now names a relay: the next pass reserves there and registers again at once.
  const std::string relay = relays[0].get<std::string>();
  net.setSwitches({{"relays", Json::array({relay})}});
  // Counted before the wake, so the registrations which that pass makes are all on top of this
  // number.
  const std::size_t before = net.signalRequests("register").size();
  l.wake().send();
  // The peer id is the part after the last slash: an address ending in "/p2p/X" gives X.
  const std::string relayId = relay.substr(relay.rfind('/') + 1);
  ASSERT_TRUE(eventually([&] {
    auto regs = net.signalRequests("register");
    // The woken pass is expected to register twice, the second time with the new reservation. If
    // one registration existed before, this waits for the third.
    if (regs.size() < before + 2) return false;
    for (const auto& a : regs.back().value("addrs", Json::array())) {
      if (a.get<std::string>().find("/p2p/" + relayId + "/p2p-circuit") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(
      l.logged("[listener] the signal named 1 relay(s); reserving there instead of on the signal"));
  // Equality with a one-element set also shows that no reservation on the signal itself is still
  // held.
  EXPECT_EQ(l.holds().heldIDs(), std::set<std::string>{relayId});
}

TEST(SignalPresence, RefusedReservationsLeadToANewDiscoveryAfterThreePasses) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  net.setSwitches({{"refuse_reservations", true}});
  Listener l(net.url("web"));
  auto infoAsks = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for a matching entry and 0 otherwise. Reads of this path stand for
    // discoveries, so a second one shows that the signal was looked up again.
    for (const auto& j : net.journal("web")) n += j.value("path", "") == "/api/info";
    return n;
  };
  // Each pass without a reservation waits 10 s; the wake channel shortens those waits.
  ASSERT_TRUE(eventually([&] {
    // Sent on every poll, because one wake shortens only one wait and three failed passes are
    // needed.
    l.wake().send();
    return infoAsks() >= 2;
  }));
  EXPECT_TRUE(l.logged(
      "[listener] 3 connect/reservation failures; rediscovering the signal (its identity may "
      "have changed)"));
  EXPECT_TRUE(l.logged("[listener] relay reservation on " + net.ready()["peer"].get<std::string>() +
                       " failed: "));
  EXPECT_GE(net.signalRequests("register").size(), 3u);  // every pass registers regardless
}

// A peer that takes the TCP connection and never says a word holds a connect for its whole
// 15 s; the end of the loop's context must not wait for that.
TEST(SignalPresence, AnEndedContextStopsWaitingForAConnectThatHangs) {
  // Nothing in this test accepts on the socket. The system completes the TCP handshake for a
  // listening socket by itself, so the dial gets a connection on which no byte ever arrives.
  auto mute = http::Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(mute);
  const auto port = mute->addr().substr(mute->addr().rfind(':') + 1);
  libp2p::test::Runner pool(1);
  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto host = libp2p::Host::create(pool.executor(), std::move(opts)).value();
  // The peer id comes from a throwaway key; nobody holds it on the other side, and the exchange
  // never gets far enough to compare it.
  PeerAddrs silent{
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519().value().publicKey()),
      {libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port).value()}};
  auto ctx = Context::root();
  // The cancel may land before the connect begins or while it hangs; the expected result is the
  // same in both cases.
  std::thread canceller([&] { ctx->cancel(); });
  auto st = connectTCPFirst(host, silent, SteadyClock::now() + 15s, ctx);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(st);
  // The kind tells a cancelled wait from one that ran into the 15 s deadline.
  EXPECT_EQ(st.error().kind, Errc::kCancelled);
  host->close();
  pool.stop();
}

TEST(SignalPresence, AProcessThatNeverReachedTheSignalSaysNoGoodbye) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  Listener l("http://127.0.0.1:9");  // nothing answers there
  // Waits until at least one discovery has failed, so the goodbye below follows a loop that really
  // tried.
  ASSERT_TRUE(eventually([&] { return l.logged("[listener] signal discovery failed: "); }));
  l.stop();
  l.goodbye();
  EXPECT_TRUE(net.signalRequests("unregister").empty());
}

}  // namespace
}  // namespace zv::presence
