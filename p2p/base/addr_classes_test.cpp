/*
 * Checks the address rules on literal multiaddresses, and the direct-connection test on real
 * loopback hosts. One table covers the edges of what counts as local, and one shared list is run
 * through each path name so that both the chosen addresses and their order are compared.
 */
#include "p2p/base/addr_classes.h"

#include <gtest/gtest.h>

#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/testing/hosts.h"

namespace zv::p2p {
namespace {

using libp2p::Multiaddr;
using namespace std::chrono_literals;

Multiaddr maddr(std::string_view t) { return Multiaddr::parse(t).value(); }

// Goes between the relay's address and "/p2p-circuit". Its own "/p2p/" does not match the circuit
// marker, so the relay's id stays part of the leg.
const std::string kRelay = "/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";

TEST(AddrClasses, LanAddressesArePrivateButNeitherLoopbackNorCircuits) {
  struct Case {
    std::string text;
    bool lan;
  } cases[] = {
      {"/ip4/192.168.1.20/tcp/4101", true},
      {"/ip4/10.0.0.5/udp/4101/quic-v1", true},
      {"/ip4/100.64.3.4/tcp/4101", true},
      {"/ip4/100.128.0.1/tcp/4101", false},  // past 100.64/10
      {"/ip4/172.31.0.1/tcp/1", true},
      {"/ip4/169.254.9.9/tcp/1", true},
      {"/ip6/fe80::1/tcp/4101", true},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/4101", true},
      {"/ip6/fd00::7/tcp/1", true},
      {"/dns4/localhost/tcp/4101", true},
      {"/dns/box.localhost/tcp/4101", true},
      {"/dns4/example.com/tcp/4101", false},
      {"/ip4/127.0.0.1/tcp/4101", false},
      {"/ip6/::1/tcp/4101", false},
      {"/ip4/203.0.113.7/tcp/4101", false},
      {"/ip4/10.0.0.5/tcp/4101" + kRelay + "/p2p-circuit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLanAddr(maddr(c.text)), c.lan) << c.text;
}

TEST(AddrClasses, EachPathDialsOnlyTheAddressesItExistsFor) {
  const std::vector<Multiaddr> all = {
      maddr("/ip4/192.168.1.20/tcp/4101"),                                    // 0 lan
      maddr("/ip4/198.51.100.2/udp/4001/quic-v1" + kRelay + "/p2p-circuit"),  // 1 quic leg
      maddr("/ip4/198.51.100.2/tcp/4001" + kRelay + "/p2p-circuit"),          // 2 tcp leg
      maddr("/dns4/relay.example/tcp/443/wss" + kRelay + "/p2p-circuit"),     // 3 wss leg
      maddr("/ip4/198.51.100.9/tcp/443/wss"),                                 // 4 direct wss
      maddr("/ip4/127.0.0.1/tcp/443/wss"),                                    // 5 loopback wss
      maddr("/ip4/203.0.113.7/tcp/4101"),                                     // 6 public tcp
  };
  // Builds the expected list from positions in `all`. The vectors are compared element by element,
  // so a filter that reordered its input would fail too.
  auto pick = [&](std::initializer_list<int> idx) {
    std::vector<Multiaddr> out;
    for (int i : idx) out.push_back(all[static_cast<std::size_t>(i)]);
    return out;
  };
  EXPECT_EQ(dialAddrs("lan", all), pick({0}));
  // Address 3 is a circuit too, but its leg contains "/wss" and so counts as a WebSocket.
  EXPECT_EQ(dialAddrs("nat", all), pick({1, 2}));
  // Of the three addresses with a direct or relayed "/wss", 3 is dropped as a circuit and 5 as
  // loopback.
  EXPECT_EQ(dialAddrs("nat-wss", all), pick({4}));
  EXPECT_EQ(dialAddrs("relay-tcp", all), pick({2}));
  EXPECT_EQ(dialAddrs("relay-udp", all), pick({1}));
  EXPECT_EQ(dialAddrs("relay-wss", all), pick({3}));
  // Path names are compared whole, so the bare prefix "relay" selects nothing, just like the empty
  // name.
  EXPECT_EQ(dialAddrs("relay", all), pick({}));
  EXPECT_EQ(dialAddrs("", all), pick({}));
  for (auto path : {"lan", "nat", "nat-wss", "relay-tcp", "relay-udp", "relay-wss"}) {
    EXPECT_TRUE(dialAddrs(path, {}).empty()) << path;
  }
  // Address 0 stays although it is private, since only circuits and loopback are left out here.
  EXPECT_EQ(directAddrs(all), pick({0, 4, 6}));
  EXPECT_TRUE(circuitLegIsQUIC(all[1]));
  EXPECT_FALSE(circuitLegIsWS(all[1]));
  EXPECT_TRUE(circuitLegIsWS(all[3]));
}

TEST(AddrClasses, ADirectConnectionCounts) {
  libp2p::test::LoopbackHosts net;
  auto target = net.listening();
  auto dialer = net.listening();
  // Asked before connecting, so the host has no connection to the peer and the answer must be
  // false.
  EXPECT_FALSE(hasDirectConn(*dialer, target->id())) << "no connection at all";
  ASSERT_TRUE(net.connect(dialer, target));
  EXPECT_TRUE(hasDirectConn(*dialer, target->id()));
}

}  // namespace
}  // namespace zv::p2p
