// The channel engine as the areas reach it: nothing while none is attached, the window's aim
// while one is, and nothing again once it is detached.
#include "client/service/engine_slot.h"

#include <gtest/gtest.h>

#include "client/channels/channel_engine.h"
#include "core/runtime/runtime.h"
#include "libp2p/testing/hosts.h"
#include "tests/support/files.h"

namespace zv::service {
namespace {

TEST(EngineSlot, AimsTheAttachedEngineAtTheShownPeerAndLetsGoOnDetach) {
  test::ScratchDir dir{"engine-slot"};
  Runtime rt{2};
  libp2p::test::LoopbackHosts net;
  auto host = net.make();
  const auto peer = net.make()->id();
  EngineSlot slot;
  auto ctx = Context::root();
  std::vector<std::string> chat{"/halvik/chat/1.0.0"};

  // Nothing attached: no aim, no stream.
  slot.focus(peer.toBase58());
  EXPECT_FALSE(net.run(slot.streamTo(peer, "up", chat)));

  channels::EngineDeps d;
  d.host = host;
  d.paths = StatePaths::inFolder(dir.path().string());
  d.tasks = &rt.tasks();
  d.blocking = &rt.blocking();
  auto engine = channels::zarvaneChannels::start(std::move(d), {.channels = "lan"});
  ASSERT_NE(engine, nullptr);
  slot.attach(engine.get(), rt.tasks().context());

  slot.focus(" " + peer.toBase58() + "\n");
  EXPECT_EQ(engine->focused(), peer.toBase58());
  slot.focus("not a machine id");  // changes nothing
  EXPECT_EQ(engine->focused(), peer.toBase58());
  // Aimed, but no channel is connected yet: the listener host takes the stream.
  EXPECT_FALSE(net.run(slot.streamTo(peer, "up", chat)));
  // While a window holds a channel socket, the socket aims the engine, not the chat page.
  bool windows = true;
  slot.setSocketsAim([&windows] { return windows; });
  slot.focus("");
  EXPECT_EQ(engine->focused(), peer.toBase58());
  windows = false;
  slot.focus("");
  EXPECT_EQ(engine->focused(), "");
  // The socket reaches the engine through use(), held while it runs.
  slot.use([&](channels::zarvaneChannels* e) {
    ASSERT_EQ(e, engine.get());
    e->focus(peer.toBase58());
  });
  EXPECT_EQ(engine->focused(), peer.toBase58());

  slot.detach();
  bool sawNone = false;
  slot.use([&](channels::zarvaneChannels* e) { sawNone = e == nullptr; });
  EXPECT_TRUE(sawNone);
  slot.focus("");
  EXPECT_EQ(engine->focused(), peer.toBase58());
  engine->focus("");
  slot.focus(peer.toBase58());
  EXPECT_EQ(engine->focused(), "");
  EXPECT_FALSE(net.run(slot.streamTo(peer, "up", chat)));
}

}  // namespace
}  // namespace zv::service
