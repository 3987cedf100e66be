/*
 * Runs loopback hosts against DialToDir to pin down the order of its roads to a peer. A supplied
 * channel function is asked first, and the listener host opens the stream when that gives nothing
 * or was not supplied. On the host's road the hooks play the outside world: one fills the peer
 * store before the dial, the other is asked for news after a dial that could not connect. The
 * tests tell the roads apart by the channel name, the hook counters and the listener host's own
 * connections.
 */
#include "client/node/dial_to_dir.h"

#include <gtest/gtest.h>

#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"

namespace zv::node {
namespace {

using namespace std::chrono_literals;

// A peer that moved: the host holds an address it no longer listens on, and only a second
// look-up gives the new one.
TEST(DialToDir, OpensOnTheListenerHostAndFindsAPeerThatCameBackElsewhere) {
  libp2p::test::LoopbackHosts net;
  auto a = net.listening(), b = net.listening();
  b->setStreamHandler(std::string(libp2p::test::kEchoProtocol), libp2p::test::echo);
  // A well-formed address on which no listener is expected, so the first dial has something to try
  // and fails on it.
  const auto stale = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value();
  int ensured = 0, lookedAgain = 0;
  bool answerHasNews = false;
  DialToDir dial(a, {.ensureAddrs = [&](libp2p::PeerId) -> libp2p::Task<void> {
                       ++ensured;
                       a->peerStore().addAddrs(b->id(), {stale}, 1h);
                       co_return;
                     },
                     .lookAgain = [&](libp2p::PeerId) -> libp2p::Task<bool> {
                       ++lookedAgain;
                       // The return value matches what was stored: true goes with b's present
                       // addresses and makes a second dial worthwhile, false ends the attempt.
                       if (answerHasNews) a->peerStore().addAddrs(b->id(), b->listenAddrs(), 1h);
                       co_return answerHasNews;
                     }});
  auto open = [&] {
    // Built afresh for each call because the vector is moved into the dial.
    std::vector<std::string> protocols{std::string(libp2p::test::kEchoProtocol)};
    return net.run(
        dial.zvDialToDir(b->id(), "up", std::move(protocols), true, libp2p::Clock::now() + 10s));
  };

  EXPECT_FALSE(open());  // nothing new to try
  EXPECT_EQ(lookedAgain, 1);
  answerHasNews = true;
  auto s = open();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->channel, "");
  EXPECT_EQ(s->stream->protocol(), libp2p::test::kEchoProtocol);
  // Two opens ran each hook once apiece: the first ended when lookAgain said false, the second
  // dialed again after it said true.
  EXPECT_EQ(ensured, 2);
  EXPECT_EQ(lookedAgain, 2);
  s->stream->close();

  // Connected now: a failure to open the stream is not a moved peer.
  std::vector<std::string> unknown{"/not/served/1.0.0"};
  EXPECT_FALSE(
      net.run(dial.zvDialToDir(b->id(), "", std::move(unknown), true, libp2p::Clock::now() + 10s)));
  EXPECT_EQ(lookedAgain, 2);
}

// The channel road goes first; when it gives nothing the listener host opens the stream.
TEST(DialToDir, TheChannelRoadGoesFirstAndTheListenerHostTakesOverWhenItHasNone) {
  libp2p::test::LoopbackHosts net;
  auto a = net.listening(), path = net.listening(), b = net.listening();
  b->setStreamHandler(std::string(libp2p::test::kEchoProtocol), libp2p::test::echo);
  // Both hosts know where b is, so the connection check below shows which host was used, not which
  // one could have been.
  a->peerStore().addAddrs(b->id(), b->listenAddrs(), 1h);
  path->peerStore().addAddrs(b->id(), b->listenAddrs(), 1h);
  bool channelUp = true;
  std::vector<std::string> asked;
  DialToDir dial(
      a, {},
      [&](libp2p::PeerId peer, std::string direction,
          std::vector<std::string> protocols) -> libp2p::Task<std::optional<DialedStream>> {
        // Noted before the channelUp test, so that a call which yields no stream still counts as
        // asked.
        asked.push_back(direction);
        if (!channelUp) co_return std::nullopt;
        const libp2p::NewStreamOptions opts{.deadline = libp2p::Clock::now() + 10s};
        auto s = co_await path->newStream(peer, std::move(protocols), opts);
        if (!s) co_return std::nullopt;
        co_return DialedStream{.stream = std::move(*s), .channel = "lan"};
      });
  auto open = [&](std::string direction) {
    std::vector<std::string> protocols{std::string(libp2p::test::kEchoProtocol)};
    return net.run(dial.zvDialToDir(b->id(), std::move(direction), std::move(protocols), false,
                                    libp2p::Clock::now() + 10s));
  };

  auto viaChannel = open("up");
  ASSERT_TRUE(viaChannel) << viaChannel.error().text;
  EXPECT_EQ(viaChannel->channel, "lan");
  EXPECT_TRUE(a->connectionsToPeer(b->id()).empty());  // the listener host stayed out of it
  viaChannel->stream->close();

  channelUp = false;
  auto onHost = open("down");
  ASSERT_TRUE(onHost) << onHost.error().text;
  EXPECT_EQ(onHost->channel, "");
  EXPECT_FALSE(a->connectionsToPeer(b->id()).empty());
  onHost->stream->close();
  EXPECT_EQ(asked, (std::vector<std::string>{"up", "down"}));
}

}  // namespace
}  // namespace zv::node
