// The host's dial controls: the back-off after failed dials and its clearing, forced direct
// dials beside an existing connection, and the listing of a connection's open streams.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/testing/eventually.h"
#include "libp2p/host/dial_backoff.h"
#include "libp2p/host/host.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zv::test::eventually;

using test::refusedAddr;
using test::somePeer;

TEST(DialBackoff, GrowsWithFailuresInARowUpToFiveMinutesAndClears) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The table reads its clock through this lambda, which captures now by reference, so each later
  // step of now moves the table's time and holds of minutes pass without any sleeping.
  DialBackoff b([&] { return now; });
  const auto peer = somePeer();
  const auto addr = *Multiaddr::parse("/ip4/192.0.2.1/tcp/4001");
  const auto other = *Multiaddr::parse("/ip4/192.0.2.1/tcp/4002");
  EXPECT_FALSE(b.backedOff(peer, addr));
  // Failure n holds the address for 5 s + (n-1)² s: 5, 6, 9, 14, 21 ... at most 300 s.
  const int expected[] = {5, 6, 9, 14, 21};
  // Each round adds one failure, then checks the hold 1 ms before its end and exactly at its end,
  // where the address is free again. The run of failures survives an expired hold: the second
  // round waits 6 s, not 5 s, although the first hold has already run out. The other port stays
  // free throughout, so holds belong to an address and not to the whole peer.
  for (int wait : expected) {
    b.failed(peer, addr);
    now += std::chrono::seconds(wait) - 1ms;
    EXPECT_TRUE(b.backedOff(peer, addr)) << wait;
    EXPECT_FALSE(b.backedOff(peer, other));
    now += 1ms;
    EXPECT_FALSE(b.backedOff(peer, addr)) << wait;
  }
  // With the five failures above this makes 35 in a row. Uncapped, the last hold would be 5 + 34²
  // = 1161 s, so an end at 300 s shows the cap at work.
  for (int i = 0; i < 30; ++i) b.failed(peer, addr);
  now += 300s - 1ms;
  EXPECT_TRUE(b.backedOff(peer, addr));
  now += 1ms;
  EXPECT_FALSE(b.backedOff(peer, addr));

  // The previous hold has just ended, so a new failure is needed for clear() to have something to
  // remove.
  b.failed(peer, addr);
  b.clear(peer);
  EXPECT_FALSE(b.backedOff(peer, addr));
}

TEST(DialBackoff, HoldsAtMostItsBoundOfPeersDroppingEndedEntriesFirst) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  DialBackoff b([&] { return now; });
  const auto addr = *Multiaddr::parse("/ip4/192.0.2.1/tcp/4001");
  std::vector<PeerId> peers;
  // One failure per peer gives each entry a 5 s hold, and the table ends up exactly full.
  for (std::size_t i = 0; i < DialBackoff::kMaxPeers; ++i) {
    peers.push_back(somePeer());
    b.failed(peers.back(), addr);
  }
  now += 10s;  // every entry so far has ended
  const auto fresh = somePeer();
  // Adding a peer to the full table sweeps out the entries whose holds are over, which leaves just
  // this one.
  b.failed(fresh, addr);
  EXPECT_EQ(b.peers(), 1u);
  EXPECT_TRUE(b.backedOff(fresh, addr));
  // The clock stands still here, so none of these holds has ended, and the bound has to be kept by
  // giving up entries that are still live.
  for (std::size_t i = 0; i < DialBackoff::kMaxPeers + 10; ++i) b.failed(somePeer(), addr);
  EXPECT_LE(b.peers(), DialBackoff::kMaxPeers);
}

class HostDials : public ::testing::Test {
 protected:
  test::LoopbackHosts net_;
};

TEST_F(HostDials, AFailedAddressIsBackedOffUntilClearedOrAConnectionSucceeds) {
  // Back-off is off by default, so this host has to ask for it.
  auto a = net_.make({.dialBackoff = true});
  auto b = net_.listening();
  const auto dead = refusedAddr();
  auto first = net_.run(a->connect(b->id(), {dead}, Clock::now() + 5s));
  ASSERT_FALSE(first);
  // The first failure comes from a real dial. The words "dial backoff" appear once the address is
  // skipped instead, which is how the checks below tell the two apart.
  EXPECT_EQ(first.error().text.find("dial backoff"), std::string::npos) << first.error().text;
  EXPECT_TRUE(a->dialBackedOff(b->id(), dead));

  auto second = net_.run(a->connect(b->id(), {dead}, Clock::now() + 5s));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text.find("dial backoff"), std::string::npos) << second.error().text;

  // A backed-off address does not hold up the others.
  std::vector<Multiaddr> both{dead};
  for (const auto& l : b->listenAddrs()) both.push_back(l);
  auto c = net_.run(a->connect(b->id(), both, Clock::now() + 5s));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_FALSE(a->dialBackedOff(b->id(), dead)) << "a connection forgets the peer's back-off";

  // Cleared by hand: the next dial tries the address again.
  a->closePeer(b->id());
  // connect() returns an existing connection without dialing, so the old one must be gone before a
  // dial to the dead address can fail.
  ASSERT_TRUE(eventually([&] { return a->connectionsToPeer(b->id()).empty(); }));
  ASSERT_FALSE(net_.run(a->connect(b->id(), {dead}, Clock::now() + 5s)));
  ASSERT_TRUE(a->dialBackedOff(b->id(), dead));
  a->clearDialBackoff(b->id());
  EXPECT_FALSE(a->dialBackedOff(b->id(), dead));
  auto again = net_.run(a->connect(b->id(), {dead}, Clock::now() + 5s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text.find("dial backoff"), std::string::npos) << again.error().text;
}

TEST_F(HostDials, WithoutBackoffEveryDialTriesEveryAddress) {
  auto a = net_.make();
  auto b = net_.listening();
  const auto dead = refusedAddr();
  ASSERT_FALSE(net_.run(a->connect(b->id(), {dead}, Clock::now() + 5s)));
  EXPECT_FALSE(a->dialBackedOff(b->id(), dead));
  auto again = net_.run(a->connect(b->id(), {dead}, Clock::now() + 5s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text.find("dial backoff"), std::string::npos);
}

TEST_F(HostDials, AForcedDirectDialOpensASecondConnectionAndSkipsCircuits) {
  auto a = net_.make();
  auto b = net_.listening();
  auto first = net_.connect(a, b);
  ASSERT_TRUE(first) << first.error().text;
  // A plain connect reuses what is there.
  auto same = net_.run(a->connect(b->id(), {}, Clock::now() + 5s));
  ASSERT_TRUE(same);
  // Compares the connection pointers: the very same object comes back.
  EXPECT_EQ(*same, *first);

  auto forced = net_.run(
      a->connectWith(b->id(), b->listenAddrs(),
                     {.deadline = Clock::now() + 5s, .forceDirect = true, .reason = "test"}));
  ASSERT_TRUE(forced) << forced.error().text;
  EXPECT_NE(*forced, *first);
  EXPECT_FALSE((*forced)->limited());
  EXPECT_EQ(a->connectionsToPeer(b->id()).size(), 2u);

  auto relay = somePeer();
  // A circuit to b through a relay. A forced direct dial leaves it out, so no address remains and
  // the call fails, even though a already holds two connections to b.
  auto circuit = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + relay.toBase58() +
                                   "/p2p-circuit/p2p/" + b->id().toBase58());
  auto none = net_.run(
      a->connectWith(b->id(), {circuit}, {.deadline = Clock::now() + 5s, .forceDirect = true}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text.find("no direct addresses"), std::string::npos) << none.error().text;
}

TEST_F(HostDials, AConnectionListsTheIdsOfItsOpenStreams) {
  auto a = net_.make();
  auto b = net_.listening();
  b->setStreamHandler(std::string(test::kEchoProtocol), test::echo);
  auto c = net_.connect(a, b);
  ASSERT_TRUE(c) << c.error().text;
  auto open = [&] {
    return net_.run(
        a->newStreamOn(*c, {std::string(test::kEchoProtocol)}, {.deadline = Clock::now() + 5s}));
  };
  auto s1 = open();
  auto s2 = open();
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE((*s1)->id(), (*s2)->id());
  // Looks for the two ids instead of comparing the whole list, because the host's own identify
  // streams may be open on this connection too.
  auto ids = (*c)->streamIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), (*s1)->id()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), (*s2)->id()), ids.end());
  EXPECT_EQ((*c)->streamCount(), ids.size());

  // The id is saved first, since the handle is given up two lines below.
  const auto gone = (*s1)->id();
  (*s1)->reset();
  // Overwriting the result releases the test's own reference to the stream.
  s1 = zv::makeError("dropped");
  EXPECT_TRUE(eventually([&] {
    auto now = (*c)->streamIds();
    return std::find(now.begin(), now.end(), gone) == now.end();
  }));
  auto now = (*c)->streamIds();
  EXPECT_NE(std::find(now.begin(), now.end(), (*s2)->id()), now.end());
}

}  // namespace
}  // namespace libp2p
