// The channel choice as a table: pins, mode, the measured x1.5 rule and the fixed rank; the
// measured table from the speed-test results; the rate texts.
#include "client/channels/channel_choice.h"

#include <gtest/gtest.h>

namespace zv::channels {
namespace {

using namespace std::chrono_literals;

// Ages below are counted back from this fixed instant, so the 30-minute limit can be tested
// exactly without reading a real clock.
const WallTime kNow(std::chrono::seconds(1'700'000'000));

// Wraps plain numbers into a measured table stamped kNow. The choice functions take no current
// time, so the stamp decides nothing in their cases.
std::optional<std::map<std::string, dirRate>> rates(std::map<std::string, double> mib) {
  std::map<std::string, dirRate> out;
  for (const auto& [k, v] : mib) out[k] = {v, kNow};
  return out;
}

TEST(ChannelChoice, PinsModeMeasuredRatesAndRank) {
  // The configured order differs from the rank: lan stands fourth but ranks 0, so a row that
  // expects lan fails if position is used in place of rank.
  const std::vector<std::string> all = {"relay-wss", "nat-wss", "nat", "lan", "relay-tcp"};
  struct Case {
    std::string name;
    std::string direction;
    Picks picks;
    std::vector<std::string> active;
    std::optional<std::map<std::string, dirRate>> rates;
    std::string want;
  };
  // The two lan 10 rows hold the edge of the factor: 10 * 1.5 = 15, so nat at 14.9 loses and nat
  // at exactly 15 wins. In the nat 1 row relays are filtered out before rates are compared;
  // otherwise relay-wss at 50 would win.
  const Case cases[] = {
      {"nothing active", "up", {}, {}, std::nullopt, ""},
      {"automatic: only relays active picks a relay",
       "",
       {},
       {"relay-tcp", "relay-wss"},
       std::nullopt,
       "relay-wss"},
      {"automatic: one direct channel beats relays whatever its rate",
       "up",
       {},
       {"relay-wss", "nat"},
       rates({{"relay-wss", 50}, {"nat", 1}}),
       "nat"},
      {"rank among direct ones", "", {}, {"nat", "nat-wss", "lan"}, std::nullopt, "lan"},
      {"direction pin", "up", {.up = "nat"}, {"nat", "lan"}, std::nullopt, "nat"},
      {"direction pin of the other direction is ignored",
       "down",
       {.up = "nat"},
       {"nat", "lan"},
       std::nullopt,
       "lan"},
      {"an inactive direction pin falls to the all pin",
       "up",
       {.all = "nat-wss", .up = "nat"},
       {"nat-wss", "lan"},
       std::nullopt,
       "nat-wss"},
      {"inactive pins fall to automatic",
       "up",
       {.all = "relay-tcp", .up = "nat"},
       {"lan"},
       std::nullopt,
       "lan"},
      {"a pin beats the mode",
       "",
       {.all = "relay-tcp", .mode = "direct"},
       {"relay-tcp", "lan"},
       std::nullopt,
       "relay-tcp"},
      {"direct mode with only relays active: none",
       "up",
       {.mode = "direct"},
       {"relay-tcp", "relay-wss"},
       std::nullopt,
       ""},
      {"relay mode keeps relays",
       "",
       {.mode = "relay"},
       {"relay-tcp", "relay-wss", "lan"},
       std::nullopt,
       "relay-wss"},
      {"relay mode with no relay active: none", "", {.mode = "relay"}, {"lan"}, std::nullopt, ""},
      {"an unknown mode reads as automatic",
       "",
       {.mode = "fastest"},
       {"relay-wss", "nat"},
       std::nullopt,
       "nat"},
      {"one measured channel only: the rank stands",
       "up",
       {},
       {"nat", "lan"},
       rates({{"nat", 90}}),
       "lan"},
      {"lan 10 and nat 14.9: lan",
       "up",
       {},
       {"nat", "lan"},
       rates({{"lan", 10}, {"nat", 14.9}}),
       "lan"},
      {"lan 10 and nat 15: nat",
       "up",
       {},
       {"nat", "lan"},
       rates({{"lan", 10}, {"nat", 15}}),
       "nat"},
      {"lan unmeasured: the fastest measured",
       "down",
       {},
       {"nat-wss", "nat", "lan"},
       rates({{"nat", 2}, {"nat-wss", 3}}),
       "nat-wss"},
      {"the empty direction never reads rates",
       "",
       {},
       {"nat", "lan"},
       rates({{"lan", 1}, {"nat", 100}}),
       "lan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseChannel(c.direction, c.picks, all, c.active, c.rates), c.want) << c.name;
  }
}

TEST(ChannelChoice, MeasuredDirectionPrefersAListedPreferredName) {
  // The preferred name is taken ahead of rank and rate: lan is a hundred times as fast and ranks
  // higher, yet nat is returned.
  EXPECT_EQ(channelForDirection("up", {"nat", "lan"}, "nat", rates({{"lan", 100}, {"nat", 1}})),
            "nat");
  // A preferred name missing from the list is ignored rather than returned, so the result stays
  // within the given names.
  EXPECT_EQ(channelForDirection("up", {"lan"}, "nat", std::nullopt), "lan");
  EXPECT_EQ(channelForDirection("up", {}, "", std::nullopt), "");
}

TEST(ChannelChoice, RanksKeepTheEarlierOfEqualsAndUnknownNamesLast) {
  EXPECT_EQ(bestActiveChannelNames({"relay-tcp", "relay-udp", "relay-wss"}), "relay-wss");
  EXPECT_EQ(bestActiveChannelNames({"x", "y"}), "x");
  // relay has rank 6, ahead of the 50 that unknown names share, though it comes second.
  EXPECT_EQ(bestActiveChannelNames({"x", "relay"}), "relay");
  EXPECT_EQ(bestActiveChannelNames({}), "");
  EXPECT_TRUE(isRelayKind("relay"));
  EXPECT_FALSE(isRelayKind("nat-wss"));
}

TEST(ChannelChoice, MeasuredRatesComeFromFreshResultsForTheAimedPeer) {
  const std::vector<RateRecord> history = {
      {"L", "nat", kNow - 1min, 4, 8},
      {"L", "nat", kNow - 2min, 9, 9},     // older than the kept one: ignored
      {"L", "lan", kNow - 31min, 50, 50},  // too old
      {"M", "lan", kNow - 1min, 50, 50},   // another peer
      {"L", "", kNow - 1min, 50, 50},      // no path
      {"L", "relay-wss", kNow - 3min, 0, 2},
      {"L", "nat-wss", kNow - 5min, 1, 1},
      {"L", "nat-wss", kNow - 5min, 2, 2},  // same time: the later record wins
  };
  auto up = measuredRatesFrom(history, "L", "up", kNow);
  // Up keeps nat and nat-wss; relay-wss drops out because its up rate is 0. The size is checked
  // before the lookups because operator[] would add an entry for a missing path.
  EXPECT_EQ(up.size(), 2u);
  EXPECT_EQ(up["nat"].mib, 4);
  EXPECT_EQ(up["nat-wss"].mib, 2);
  auto down = measuredRatesFrom(history, "L", "down", kNow);
  // relay-wss has a down rate of 2, so the same history gives three paths in this direction.
  EXPECT_EQ(down.size(), 3u);
  EXPECT_EQ(down["relay-wss"].mib, 2);
  EXPECT_EQ(down["nat"].mib, 8);
}

TEST(ChannelChoice, RateTexts) {
  // 0.5 MiB/s is 0.5 * 1024 = 512K, and a zero down rate leaves its arrow out.
  EXPECT_EQ(formatChannelRate(0.5, 0), "↑512K");
  EXPECT_EQ(formatChannelRate(150, 2.3), "↑150M ↓2.3M");
  EXPECT_EQ(formatChannelRate(0, 0), "—");
  // A zero up rate is still printed when there is a down rate, unlike the reverse case.
  EXPECT_EQ(formatChannelRate(0, 2.3), "↑0K ↓2.3M");
}

}  // namespace
}  // namespace zv::channels
