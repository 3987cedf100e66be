/*
 * Pins list expansion, name tests and texts to literal results, so a changed alias or wording of
 * the error shows up here.
 */
#include "client/dialer/path_names.h"

#include <gtest/gtest.h>

namespace zv::dialer {
namespace {

TEST(PathNames, ListsExpandAliasesDropRepeatsAndBlanks) {
  struct Case {
    std::string list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"relay,relay-wss", {"relay-wss", "relay-tcp", "relay-udp"}},
      {"holepunch,nat", {"nat"}},
      {" lan , ,nat ", {"lan", "nat"}},
      {"relay-wss,nat-wss,nat,lan", {"relay-wss", "nat-wss", "nat", "lan"}},
      {" , ,", {}},
      {"lan,bogus,none", {"lan", "bogus", "none"}},  // names are checked when hosts are built
  };
  // The list is streamed into the message so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(expandPathList(c.list), c.want) << c.list;
}

TEST(PathNames, KindsAndTexts) {
  EXPECT_TRUE(isRelayPath("relay-udp"));
  EXPECT_FALSE(isRelayPath("nat"));
  // "relay" is an alias and not a path, so it has to go through expandPathList before isPathName
  // accepts its results.
  EXPECT_FALSE(isPathName("relay"));
  EXPECT_EQ(unknownPathText("bogus"),
            "unknown path \"bogus\" (valid: relay-wss, relay-tcp, relay-udp, nat-wss, nat, lan; "
            "aliases: relay, holepunch)");
  EXPECT_EQ(shortPeer("12D3KooWabcdefghij"), "abcdefghij");
  EXPECT_EQ(shortPeer("short"), "short");
}

}  // namespace
}  // namespace zv::dialer
