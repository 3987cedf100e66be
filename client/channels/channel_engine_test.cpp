// The channel engine's start, its aim and the streams it will or will not carry.
#include "client/channels/channel_engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "client/access/auth_records.h"
#include "client/authnet/stream_json.h"
#include "client/dialer/path_names.h"
#include "core/proclog/proclog.h"
#include "core/runtime/runtime.h"
#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"
#include "tests/support/files.h"

namespace zv::channels {
namespace {

using namespace std::chrono_literals;

// Returns only the text of the lines logged past a mark, so an expectation sees what one step
// logged and not what earlier steps or tests left in the shared process log.
std::vector<std::string> linesSince(std::uint64_t after) {
  std::vector<std::string> out;
  for (const auto& l : proclog::Tail().Since(after, 0).lines) out.push_back(l.text);
  return out;
}
// Gives the log's `next` position. Take it right before the step under test and hand it to
// linesSince() afterwards; a mark taken later would miss lines the step has already written.
std::uint64_t logMark() { return proclog::Tail().Since(0, 1).next; }

// Holds everything an engine borrows. Members are destroyed in reverse order, so the host goes
// before the network that made it, and the runtime and the state folder go after both. An engine
// from start() is a local of the test body and ends before any of them.
class Engine : public ::testing::Test {
 protected:
  std::unique_ptr<zarvaneChannels> start(std::string channels, dialer::AddrRules addrs = {}) {
    EngineDeps d;
    d.addrs = std::move(addrs);
    d.host = host_;
    d.paths = StatePaths::inFolder(dir_.path().string());
    d.tasks = &rt_.tasks();
    d.blocking = &rt_.blocking();
    // Records the id of each host the engine asks to have wired, so a test can count the path
    // hosts without installing real handlers.
    d.installHandlers = [this](libp2p::Host& h, const std::string&) { wired_.push_back(h.id()); };
    EngineParams p;
    p.channels = std::move(channels);
    return zarvaneChannels::start(std::move(d), std::move(p));
  }

  test::ScratchDir dir_{"engine"};
  Runtime rt_{2};
  libp2p::test::LoopbackHosts net_;
  libp2p::HostPtr host_ = net_.make();
  std::vector<libp2p::PeerId> wired_;
};

TEST_F(Engine, StaysOffByConfigurationOrWhenAPathCannotBeBuilt) {
  // The whole list of lines is compared, so each of the three spellings must log this one line and
  // nothing else.
  for (const char* off : {"", "none", "off"}) {
    const auto mark = logMark();
    EXPECT_EQ(start(off), nullptr);
    EXPECT_EQ(linesSince(mark),
              (std::vector<std::string>{"[zarvane] channels off by configuration"}));
  }
  const auto mark = logMark();
  EXPECT_EQ(start("lan,bogus"), nullptr);
  // rfind with position 0 is a starts-with check. The expected text stops at "(valid: ", so the
  // list of valid names may change without breaking the test.
  bool said = false;
  for (const auto& l : linesSince(mark)) {
    said = said || l.rfind(
                       "[zarvane] channels off: cannot create \"bogus\" path host: unknown "
                       "path \"bogus\" (valid: ",
                       0) == 0;
  }
  EXPECT_TRUE(said);
  // "lan" comes before the unknown name, yet no host has been wired: one bad name turns the whole
  // list down before any handler is installed.
  EXPECT_TRUE(wired_.empty());
  // A whole value is compared as it is: " none" is a list with an unknown name.
  EXPECT_EQ(start(" none"), nullptr);
}

TEST_F(Engine, SignsAsThisMachineWiresEveryPathHostAndAimsAtTheFocusedPeer) {
  const auto mark = logMark();
  auto e = start("lan");
  ASSERT_NE(e, nullptr);
  // "lan" names a single path, hence one wired host here and "1 paths" in the log line below. The
  // id in that line must be that of host_, the machine's own identity.
  EXPECT_EQ(wired_.size(), 1u);
  auto lines = linesSince(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[zarvane] channels on: 1 paths, signing as " + host_->id().toBase58()),
            lines.end());

  const auto peer = net_.make();
  host_->peerStore().addAddrs(peer->id(),
                              {libp2p::Multiaddr::parse("/ip4/192.0.2.1/tcp/1").value()},
                              std::chrono::hours(1));
  const auto mark2 = logMark();
  // The second call repeats the same peer on purpose; it must leave the aim as it is and add no
  // second log line.
  e->focus(peer->id().toBase58());
  e->focus(peer->id().toBase58());
  EXPECT_EQ(e->focused(), peer->id().toBase58());
  EXPECT_EQ(e->dialer().preferredListenerID(), peer->id().toBase58());
  EXPECT_EQ(e->dialer().currentListenerIDString(), peer->id().toBase58());
  // Only the aiming lines: the dialer's own start-up lines (signal discovery) come from the
  // background and may land after the mark.
  std::vector<std::string> aimed;
  for (auto& l : linesSince(mark2)) {
    if (l.rfind("[zarvane] channels now aimed at ", 0) == 0) aimed.push_back(std::move(l));
  }
  ASSERT_EQ(aimed.size(), 1u) << "the same peer twice logs once";
  EXPECT_EQ(aimed[0], "[zarvane] channels now aimed at " +
                          std::string(dialer::shortPeer(peer->id().toBase58())) + " (1 addresses)");

  // No path is connected: nothing goes over a channel, for the aimed peer or any other.
  EXPECT_EQ(e->channelFor("up"), "");
  // With no path up, the stream calls must come back with a false result, also for an empty
  // protocol list and for a null engine. Callers can then test the result without first checking
  // that an engine runs.
  auto ctx = Context::root();
  EXPECT_FALSE(net_.run(e->streamTo(ctx, peer->id().toBase58(), "up", {"/halvik/chat/1.0.0"})));
  EXPECT_FALSE(net_.run(e->streamTo(ctx, peer->id().toBase58(), "up", {})));
  EXPECT_FALSE(net_.run(streamViaEngine(nullptr, ctx, peer->id().toBase58(), "up", {"/x"})));

  const auto mark3 = logMark();
  e->focus("");
  EXPECT_EQ(e->dialer().currentListenerIDString(), "");
  const auto unaimed = linesSince(mark3);
  EXPECT_NE(
      std::find(unaimed.begin(), unaimed.end(), "[zarvane] channels no longer aimed at anyone"),
      unaimed.end());

  // This machine's own id aims at no one.
  e->focus(peer->id().toBase58());
  // The peer is focused first so that there is an aim to clear. Focusing the machine's own id must
  // then empty the focus, the dialer's preferred listener and its current one, just as an empty id
  // does.
  e->focus(host_->id().toBase58());
  EXPECT_EQ(e->focused(), "");
  EXPECT_EQ(e->dialer().preferredListenerID(), "");
  EXPECT_EQ(e->dialer().currentListenerIDString(), "");
}

TEST_F(Engine, AModeClearsThePinsAndUnknownModesReadAsAutomatic) {
  auto e = start("lan");
  ASSERT_NE(e, nullptr);
  // The pin for one direction and the pin for both are kept apart: after pinning "nat" for "up"
  // and then "lan" with no direction, "up" still reads "nat".
  e->pick("up", "nat");
  e->pick("", "lan");
  EXPECT_EQ(e->picks().up, "nat");
  // An unknown mode is stored as the empty mode and leaves the "lan" pin in place, while "direct"
  // below empties both pins.
  e->setMode("bogus");
  EXPECT_EQ(e->picks().mode, "");
  EXPECT_EQ(e->picks().all, "lan");
  e->setMode("direct");
  EXPECT_EQ(e->picks().mode, "direct");
  EXPECT_EQ(e->picks().all, "");
  EXPECT_EQ(e->picks().up, "");
}

// A listener that answers the handshake with "removed": the engine's own removed store keeps
// it, and the next listing neither keeps it pinned nor picks it.
TEST_F(Engine, AListenerThatRemovedThisDeviceIsUnpinnedAndNotPickedAgain) {
  auto listener = net_.listening();
  // Counts the handshakes the listener answers, to show that a single refusal settles the matter.
  std::atomic<int> asked{0};
  listener->setStreamHandler(std::string(access::kAuthProtocolV2),
                             [&asked](libp2p::StreamPtr s) -> libp2p::Task<void> {
                               ++asked;
                               (void)co_await authnet::readJsonValue(*s);
                               (void)co_await authnet::writeText(
                                   *s,
                                   "{\"ok\":false,\"err\":\"the owner of that machine removed "
                                   "this device\",\"code\":\"removed\"}\n");
                               s->close();
                             });
  // The chat protocol is served as well, so the failed stream below can only come from the refused
  // handshake and not from a protocol the listener lacks.
  listener->setStreamHandler("/halvik/chat/1.0.0", [](libp2p::StreamPtr s) -> libp2p::Task<void> {
    s->close();
    co_return;
  });
  auto e = start(
      "lan", {.dialAddrs = [](std::string_view, const dialer::PeerAddrs& l) { return l.addrs; }});
  ASSERT_NE(e, nullptr);
  const std::string id = listener->id().toBase58();
  // The dialer needs the listener's addresses when it is aimed, so they are stored before the
  // focus. The path then comes up in the background, hence the wait of up to 20 seconds; without
  // it the stream could fail merely for want of a path.
  host_->peerStore().addAddrs(listener->id(), listener->listenAddrs(), std::chrono::hours(1));
  e->focus(id);
  ASSERT_TRUE(zv::test::eventually([&] { return e->dialer().activePaths().size() == 1; }, 20s));

  auto refused = net_.run(e->dialer().openPathStream(Context::root(), "lan", listener->id(),
                                                     "zarvane", {"/halvik/chat/1.0.0"}));
  EXPECT_FALSE(refused);
  EXPECT_EQ(asked.load(), 1);

  const auto mark = logMark();
  // The removed listener is offered first and with its addresses, the other one second and with
  // none. The choice must still fall on the other, which shows that the remembered removal
  // outweighs both order and addresses.
  dialer::activeListenerEntry listed, other;
  listed.Info = {listener->id(), listener->listenAddrs()};
  other.Info = {net_.make()->id(), {}};
  e->dialer().applyListenerChoice({listed, other});
  EXPECT_EQ(e->dialer().preferredListenerID(), "");
  EXPECT_EQ(e->dialer().currentListenerIDString(), other.Info.id.toBase58());
  bool said = false;
  for (const auto& l : linesSince(mark)) {
    said = said || l == "[dialer] " + std::string(dialer::shortPeer(id)) +
                            " has removed this device; unpinning it and following the others";
  }
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace zv::channels
