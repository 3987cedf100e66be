/*
 * Drives whole speed tests against a loopback peer that runs the real answering handlers, then
 * checks the record's JSON form, the address helpers and the link facts. The fixture connects
 * zvSpeedState to its own gate, a dial function that opens streams from self_, and a log sink.
 * Tests start a run, poll until the running flag clears and only then read the gate, dialed_ and
 * lines_; the two vectors have no lock and are written by the run's task.
 */
#include "client/measure/peer_speedtest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/measure/link_facts.h"
#include "client/measure/measure_handlers.h"
#include "core/base/clock.h"
#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"

namespace zv::measure {
namespace {

using namespace std::chrono_literals;

// A peer answering the measurement protocols and this side's host, connected on loopback.
class PeerSpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = net_.listening();
    self_ = net_.make();
    registerMeasureHandlers(*peer_, answerer_);
    auto c = net_.connect(self_, peer_);
    ASSERT_TRUE(c) << c.error().text;
  }
  // Order matters: destroying speed_ joins a run that may still use the group, the gate and self_,
  // so the group and the hosts have to go after it.
  void TearDown() override {
    speed_.reset();
    tasks_.stop();
    tasks_.join();
    net_.close();
  }

  // Call this before finished(), which dereferences speed_. The durations replace the defaults of
  // 6 s and 48 s to keep the tests short.
  zvSpeedState& make(std::chrono::nanoseconds direction, std::chrono::nanoseconds limit) {
    speed_ = std::make_unique<zvSpeedState>(PeerSpeedDeps{
        .tasks = tasks_,
        .clock = systemClock(),
        .gate = gate_,
        .dial = [this](ContextPtr, libp2p::PeerId peer, std::string direction,
                       std::vector<std::string> protocols,
                       libp2p::Clock::time_point deadline) -> libp2p::Task<Result<DialedStream>> {
          // Noted before the stream is opened, so a failed dial is listed too.
          dialed_.push_back(direction);
          auto s = co_await self_->newStream(peer, std::move(protocols),
                                             {.deadline = deadline, .allowLimited = true});
          if (!s) co_return std::move(s).error();
          // The fixed channel name is what the finished record must show.
          co_return DialedStream{*s, "lan"};
        },
        .ensureAddrs = {},
        .log = [this](std::string_view l) { lines_.emplace_back(l); },
        .direction = direction,
        .limit = limit,
    });
    return *speed_;
  }
  bool finished() { return !speed_->running(); }

  libp2p::test::LoopbackHosts net_;
  measureAnswerer answerer_;
  libp2p::HostPtr peer_, self_;
  TaskGroup tasks_{net_.executor()};
  measureGate gate_;
  std::unique_ptr<zvSpeedState> speed_;
  std::vector<std::string> dialed_, lines_;
};

TEST_F(PeerSpeedTest, MeasuresUpThenDownAndGivesTheGateBack) {
  // The limit is far above the measuring time, so a slow machine does not turn this run into a
  // timeout.
  auto& speed = make(300ms, 20s);
  auto started = speed.start(peer_->id(), "  Bob's laptop ");
  EXPECT_EQ(started.value("phase", ""), "up");
  EXPECT_EQ(started.value("peer_name", ""), "Bob's laptop");
  EXPECT_GT(started.value("started", 0), 0);
  EXPECT_EQ(gate_.holder(), "speedtest");
  // The first run holds the running flag for at least 600 ms.
  EXPECT_EQ(speed.start(peer_->id(), "").value("error", ""), "a speed test is already running");

  ASSERT_TRUE(test::eventually([&] { return finished(); }, 20s));
  auto run = speed.snapshot();
  EXPECT_EQ(run.Phase, "done") << run.Err;
  EXPECT_GT(run.Up, 0);
  EXPECT_GT(run.Down, 0);
  // Moved restarts with each direction, so at the end it counts the down bytes alone.
  EXPECT_GT(run.Moved, 0);
  EXPECT_EQ(run.Kind, "direct");
  EXPECT_EQ(run.Relay, "");
  EXPECT_EQ(run.Channel, "lan");
  EXPECT_EQ(run.Peer, peer_->id().toBase58());
  // Exactly one dial per direction, with sending first.
  EXPECT_EQ(dialed_, (std::vector<std::string>{"up", "down"}));
  // Needs no polling: the gate is released before the running flag clears.
  EXPECT_EQ(gate_.holder(), "");
  // The result line is logged after the phase turns "done" but before the flag clears. Waiting for
  // the phase instead could find lines_ still empty.
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("MiB/s up"), std::string::npos) << lines_.back();
}

TEST_F(PeerSpeedTest, AnotherMeasurementHoldingTheGateRefusesTheStart) {
  auto& speed = make(100ms, 5s);
  // The test takes the gate itself under another name, and the refusal must quote that name.
  ASSERT_TRUE(gate_.hold("channel:lan").first);
  auto refused = speed.start(peer_->id(), "");
  EXPECT_EQ(refused.value("error", ""),
            "something else is measuring right now (channel:lan); try again in a moment");
  EXPECT_FALSE(speed.running());
  // A refused start must leave the record alone, and since nothing has run yet that means a
  // default one.
  EXPECT_EQ(speed.snapshot(), zvSpeedRun{});
  gate_.release();
}

TEST_F(PeerSpeedTest, APeerThatStopsAnsweringEndsTheRunAtTheLimit) {
  // This peer takes the stream and never reads or answers.
  std::vector<libp2p::StreamPtr> held;
  std::mutex mu;
  // Takes the place of the timed handler that SetUp registered. Storing the stream in held keeps
  // it open after the handler returns, so the dialer sees silence and not a closed stream.
  peer_->setStreamHandler(std::string(kSpeedTestTimed),
                          [&](libp2p::StreamPtr s) -> libp2p::Task<void> {
                            std::lock_guard lock(mu);
                            held.push_back(std::move(s));
                            co_return;
                          },
                          {.allowLimited = true});
  // The limit is shorter than a single direction, so the 800 ms deadline has to be what ends the
  // run.
  auto& speed = make(5s, 800ms);
  ASSERT_FALSE(speed.start(peer_->id(), "").contains("error"));
  ASSERT_TRUE(test::eventually([&] { return finished(); }, 10s));
  auto run = speed.snapshot();
  EXPECT_EQ(run.Phase, "error");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The up direction uses up the whole limit, so the error names sending and no down stream
  // is tried.
  EXPECT_EQ(run.Err.rfind("sending: ", 0), 0u) << run.Err;
  EXPECT_EQ(gate_.holder(), "");
}

TEST_F(PeerSpeedTest, AFailedDialEndsInErrorWithTheDirection) {
  // Without this handler the peer supports nothing that the test offers, so opening the stream
  // fails before any measuring.
  peer_->removeStreamHandler(std::string(kSpeedTestTimed));
  auto& speed = make(100ms, 5s);
  ASSERT_FALSE(speed.start(peer_->id(), "").contains("error"));
  ASSERT_TRUE(test::eventually([&] { return finished(); }, 10s));
  auto run = speed.snapshot();
  EXPECT_EQ(run.Phase, "error");
  EXPECT_EQ(run.Err.rfind("sending: ", 0), 0u) << run.Err;
  EXPECT_EQ(run.Up, 0);
  EXPECT_EQ(gate_.holder(), "");
  // The gate is free again, so the next start is taken.
  EXPECT_FALSE(speed.start(peer_->id(), "").contains("error"));
  // This run fails like the first one; what counts is that it was accepted.
  ASSERT_TRUE(test::eventually([&] { return finished(); }, 10s));
}

TEST(PeerSpeedRun, AnEmptyRecordHasOnlyTheFixedKeys) {
  // The whole object is compared, so an optional key written with an empty value would fail here
  // too.
  EXPECT_EQ(toJson(zvSpeedRun{}),
            json::Json::parse(R"({"peer":"","phase":"","up":0.0,"down":0.0,"moved":0})"));
  // Fills every field that toJson leaves out when empty or zero, so each optional key has to
  // appear.
  zvSpeedRun r{.Peer = "p",
               .PeerName = "n",
               .Phase = "error",
               .Kind = "relayed",
               .Relay = "R",
               .Channel = "lan",
               .Err = "e",
               .Started = 5,
               .Moved = 7};
  auto j = toJson(r);
  for (const char* key : {"peer_name", "kind", "relay", "channel", "err", "started"})
    EXPECT_TRUE(j.contains(key)) << key;
}

TEST(PeerSpeedRun, KindAndRelayComeFromTheRemoteAddress) {
  // A well-formed id is needed, because the hop must parse before its peer id can be read.
  const std::string relay = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  EXPECT_EQ(kindAndRelayOf("/ip4/1.2.3.4/tcp/4001"),
            (std::pair<std::string, std::string>{"direct", ""}));
  EXPECT_EQ(
      kindAndRelayOf("/ip4/5.6.7.8/udp/443/quic-v1/p2p/" + relay + "/p2p-circuit/p2p/" + relay),
      (std::pair<std::string, std::string>{"relayed", relay}));
  // A hop that does not name its relay still counts as relayed.
  EXPECT_EQ(kindAndRelayOf("/p2p-circuit"), (std::pair<std::string, std::string>{"relayed", ""}));
}

TEST(LinkFacts, TransportAndHostPortOfAddresses) {
  // The outermost layer names the transport: "/tcp/80/ws" gives "ws" and not "tcp". Bare UDP gives
  // an empty name, yet its host and port are still found. The ip column also holds DNS names.
  struct Case {
    std::string addr, transport, ip, port;
  } cases[] = {
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "quic-v1", "1.2.3.4", "4001"},
      {"/ip4/1.2.3.4/udp/4001/quic", "quic", "1.2.3.4", "4001"},
      {"/dns4/relay.example.net/tcp/443/wss", "wss", "relay.example.net", "443"},
      {"/ip6/::1/tcp/80/ws", "ws", "::1", "80"},
      {"/ip4/10.0.0.2/tcp/4101", "tcp", "10.0.0.2", "4101"},
      {"/dns/example.net/udp/9", "", "example.net", "9"},
  };
  for (const auto& c : cases) {
    auto a = libp2p::Multiaddr::parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(transportOf(c.addr), c.transport) << c.addr;
    EXPECT_EQ(hostPortOf(*a), (std::pair{c.ip, c.port})) << c.addr;
  }
}

TEST_F(PeerSpeedTest, LinkFactsDescribeTheLiveConnection) {
  // Stores the peer's loopback addresses first, so the empty list expected below shows that they
  // were filtered out and not that none were known.
  self_->peerStore().addAddrs(peer_->id(), peer_->listenAddrs(), 1h);
  // Moving the clock 3 s ahead makes the connection at least 3 s old without sleeping.
  const auto now = std::chrono::system_clock::now() + 3s;
  // The observed address and its age of 30 must come back split into seen_ip, seen_port and
  // seen_age.
  auto j = linkAnswer(*self_, peer_->id(), {}, {"/ip4/203.0.113.9/udp/4001/quic-v1", 30}, now);
  EXPECT_EQ(j["peer"], peer_->id().toBase58());
  ASSERT_EQ(j["conns"].size(), 1u);
  const auto& c = j["conns"][0];
  EXPECT_EQ(c["kind"], "direct");
  EXPECT_EQ(c["transport"], "tcp");
  EXPECT_EQ(c["ip"], "127.0.0.1");
  EXPECT_GE(c.value("opened", 0), 3);
  EXPECT_EQ(j["seen_ip"], "203.0.113.9");
  EXPECT_EQ(j["seen_port"], "4001");
  EXPECT_EQ(j["seen_age"], 30);
  // Loopback addresses are left out of the peer's address list.
  EXPECT_EQ(j["addrs"], json::Json::array());
  EXPECT_FALSE(c.contains("channel"));

  // A channel path host's connections follow the listener host's, each naming its channel; a
  // path without a host adds nothing.
  j = linkAnswer(*self_, peer_->id(), {}, {}, now, {{"nat", nullptr}, {"lan", self_}});
  // self_ serves both as the listener host and as the "lan" path, so its single connection is
  // listed twice; the "nat" path has a null host and adds no row.
  ASSERT_EQ(j["conns"].size(), 2u) << j.dump();
  EXPECT_FALSE(j["conns"][0].contains("channel"));
  EXPECT_EQ(j["conns"][1]["channel"], "lan");
  EXPECT_EQ(j["conns"][1]["kind"], "direct");
}

}  // namespace
}  // namespace zv::measure
