// What the channel routes show and change: pins, the selected channel, the mode and the rows.
#include "client/channels/channel_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/channels/channel_engine.h"
#include "core/runtime/runtime.h"
#include "libp2p/testing/hosts.h"
#include "tests/support/files.h"

namespace zv::channels {
namespace {

// Runs each name and direction against the same starting pins, then checks that a refused name
// changes nothing.
TEST(ChannelPick, SetsOneDirectionOrAllAndRefusesUnknownNames) {
  const std::vector<std::string> configured = {"relay-tcp", "nat", "lan"};
  struct Case {
    // `want` lists the pins for all, up and down, then the mode.
    std::string name, dir;
    Picks want;
  } cases[] = {
      {"lan", "up", {"relay-tcp", "lan", "nat", "relay"}},
      {" lan ", " down ", {"relay-tcp", "nat", "lan", "relay"}},
      {"lan", "", {"lan", "", "", "relay"}},
      {"lan", "sideways", {"lan", "", "", "relay"}},
      {"", "", {"", "", "", "relay"}},  // clears all three
      {"", "up", {"relay-tcp", "", "nat", "relay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.dir);
    // A fresh copy for each case, with lan in no pin, so a write to the wrong field shows up.
    Picks p{"relay-tcp", "nat", "nat", "relay"};
    ASSERT_TRUE(applyChannelPick(p, configured, c.name, c.dir));
    EXPECT_EQ(p.all, c.want.all);
    EXPECT_EQ(p.up, c.want.up);
    EXPECT_EQ(p.down, c.want.down);
    EXPECT_EQ(p.mode, "relay");  // the mode is never touched
  }
  // The error carries the trimmed name, and the pin on lan must survive the refusal.
  Picks p{"lan", "", "", ""};
  auto st = applyChannelPick(p, configured, " bogus ", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "unknown channel: bogus");
  EXPECT_EQ(p.all, "lan");
}

// Covers the three outcomes in turn: an active pin, the best rank among active channels, and the
// bare pin when nothing is active.
TEST(SelectedChannel, ThePinWhileActiveElseTheBestRankedElseThePin) {
  using Set = std::vector<std::pair<std::string, bool>>;
  // lan has the best rank of the three but is inactive, so it must lose to nat (2), which beats
  // relay-tcp (5).
  const Set some = {{"relay-tcp", true}, {"nat", true}, {"lan", false}};
  EXPECT_EQ(selectedChannel(some, "relay-tcp"), "relay-tcp");
  EXPECT_EQ(selectedChannel(some, "lan"), "nat");  // the pin is inactive
  EXPECT_EQ(selectedChannel(some, ""), "nat");
  const Set none = {{"relay-tcp", false}, {"lan", false}};
  EXPECT_EQ(selectedChannel(none, "lan"), "lan");
  EXPECT_EQ(selectedChannel(none, ""), "");
  // Equal ranks: the earlier one.
  EXPECT_EQ(selectedChannel(Set{{"x", true}, {"y", true}}, ""), "x");
}

// Runs a real engine on a loopback host that is connected to no one, so both channels stay
// inactive. The engine is declared last and is therefore destroyed first, while the runtime, host
// and scratch folder it was given still exist.
class ChannelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineDeps d;
    d.host = host_;
    d.paths = StatePaths::inFolder(dir_.path().string());
    d.tasks = &rt_.tasks();
    d.blocking = &rt_.blocking();
    EngineParams p;
    // Sets the row order that the tests index by: row 0 is relay-tcp, row 1 is lan.
    p.channels = "relay-tcp,lan";
    engine_ = zarvaneChannels::start(std::move(d), std::move(p));
    // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference the
    // engine without a check.
    ASSERT_NE(engine_, nullptr);
  }

  test::ScratchDir dir_{"chanapi"};
  Runtime rt_{2};
  libp2p::test::LoopbackHosts net_;
  // Built from `net_`, so it has to be declared after it.
  libp2p::HostPtr host_ = net_.make();
  std::unique_ptr<zarvaneChannels> engine_;
};

// The steps build on each other: the pin on lan set early on must outlive the switch to automatic
// and then vanish with the switch to relay.
TEST_F(ChannelRoutes, ModesAreTrimmedAndCaseSensitiveAndARealModeClearsThePins) {
  auto& e = *engine_;
  EXPECT_EQ(applyChannelMode(e, "AUTO"), json::Json({{"error", "unknown mode: AUTO"}}));
  EXPECT_EQ(applyChannelSelect(e, "lan", "")["picked"], "lan");
  EXPECT_EQ(applyChannelMode(e, "  auto ")["mode"], "");
  EXPECT_EQ(e.picks().all, "lan");  // automatic keeps the pins
  const auto relay = applyChannelMode(e, "relay");
  EXPECT_EQ(relay["mode"], "relay");
  EXPECT_EQ(relay["selected"], "");  // nothing is connected
  EXPECT_EQ(e.picks().all, "");
  EXPECT_EQ(applyChannelMode(e, "bogus")["error"], "unknown mode: bogus");
  EXPECT_EQ(e.picks().mode, "relay");  // bad input changes nothing
}

// Sets one pin for all directions and another for up, then checks that each row reports only the
// pins that name it.
TEST_F(ChannelRoutes, RowsShowEveryChannelInOrderWithThePins) {
  auto& e = *engine_;
  EXPECT_EQ(applyChannelSelect(e, "bogus", "up"),
            json::Json({{"error", "unknown channel: bogus"}}));
  // With nothing active the selection falls back to the pin itself, which is why relay-tcp is
  // selected and yet not ready.
  const auto sel = applyChannelSelect(e, "relay-tcp", "");
  EXPECT_EQ(sel,
            json::Json({{"picked", "relay-tcp"}, {"selected", "relay-tcp"}, {"ready", false}}));
  // A direction pin leaves the pin for all directions.
  EXPECT_EQ(applyChannelSelect(e, "lan", "up")["picked"], "relay-tcp");

  const auto listing = channelListing(e, "channel:lan");
  EXPECT_EQ(listing["peer"], "");
  // The up pin on lan plays no part here: the selection looks only at the pin for all directions.
  EXPECT_EQ(listing["selected"], "relay-tcp");
  EXPECT_EQ(listing["measuring"], "channel:lan");
  const auto& rows = listing["channels"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "relay-tcp");
  EXPECT_EQ(rows[0]["picked"], true);
  EXPECT_EQ(rows[0]["picked_up"], false);
  EXPECT_EQ(rows[0]["active"], false);
  EXPECT_EQ(rows[0]["rate"], formatChannelRate(0, 0));
  // Optional keys are missing altogether for a channel that was never measured, not present with a
  // zero.
  EXPECT_FALSE(rows[0].contains("remembered"));
  EXPECT_FALSE(rows[0].contains("measured_ago"));
  EXPECT_EQ(rows[1]["name"], "lan");
  EXPECT_EQ(rows[1]["picked_up"], true);
  EXPECT_EQ(rows[1]["picked"], false);

  // A measured channel shows its rate and age.
  e.dialer().path("lan")->setMeasured(2, 1);
  const auto measured = buildChannelsJSON(&e, e.picks());
  EXPECT_EQ(measured[1]["up"], 2.0);
  // For 2 up and 1 down the text is "↑2.0M ↓1.0M".
  EXPECT_EQ(measured[1]["rate"], formatChannelRate(2, 1));
  EXPECT_EQ(buildChannelsJSON(nullptr, e.picks()), json::Json::array());
}

// Tells a null pin, which only lists, from an empty one, which removes the pin.
TEST_F(ChannelRoutes, TheRelayListingPinsOnlyWhenAskedAndAnEmptyPinRemovesIt) {
  auto& e = *engine_;
  // A second host serves only to supply a well-formed peer id.
  const std::string relay = net_.make()->id().toBase58();
  // The spaces must be gone from the pin that is reported back.
  std::string pin = " " + relay + " ";
  EXPECT_EQ(relayListing(e, &pin)["pinned"], relay);
  EXPECT_EQ(relayListing(e, nullptr)["pinned"], relay);
  std::string none;
  const auto cleared = relayListing(e, &none);
  EXPECT_EQ(cleared["pinned"], "");
  EXPECT_TRUE(cleared["relays"].is_array());
}

}  // namespace
}  // namespace zv::channels
