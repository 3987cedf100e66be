/*
 * Runs tables of input and expected output through the label and address functions, printing the
 * input when a case fails. Beside ordinary values, the tables hold texts that several tests could
 * match and texts that must come back whole. The build's own label is checked against its parts,
 * and against fixed names only on targets where those are certain.
 */
#include "client/access/machine_kind.h"

#include <gtest/gtest.h>

namespace zv::access {
namespace {

// "darwin" contains "win" but must not become Windows, and " Haiku" keeps its leading blank
// because no word stands before it.
TEST(MachineKinds, FromTheOSTextADialerSends) {
  struct Case {
    std::string_view os, want;
  } cases[] = {{"", ""},
               {"Windows (amd64)", "Windows"},
               {"macOS (arm64)", "macOS"},
               {"darwin", "macOS"},
               {"Linux (amd64)", "Linux"},
               {"Plan9 (arm)", "Plan9"},
               {" Haiku", " Haiku"},
               {"Haiku", "Haiku"}};
  for (auto& c : cases) EXPECT_EQ(kindFromOS(c.os), c.want) << c.os;
}

// The Android text also names Linux and the iPad text also names Mac OS X, so these two cases fail
// if the order of tests in kindFromUserAgent changes.
TEST(MachineKinds, FromABrowsersUserAgent) {
  struct Case {
    std::string_view ua, want;
  } cases[] = {
      {"", "browser"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", "browser \u00b7 Android"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "browser \u00b7 iOS"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "browser \u00b7 Windows"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "browser \u00b7 macOS"},
      {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64)", "browser \u00b7 Linux"},
      {"curl/8.5.0", "browser"}};
  for (auto& c : cases) EXPECT_EQ(kindFromUserAgent(c.ua), c.want) << c.ua;
}

// In the relayed address the IP comes first and is taken even though peer ids follow; the "/dns4"
// and "/p2p" texts do not begin with an IP and come back whole.
TEST(RemoteAddresses, TakeTheLeadingIPOrTheWholeText) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"/ip4/192.0.2.7/tcp/4001", "192.0.2.7"},
               {"/ip4/198.51.100.1/udp/4001/quic-v1/p2p/12D3KooWRelay/p2p-circuit", "198.51.100.1"},
               {"/ip6zone/eth0/ip6/fe80::1/tcp/4001", "fe80::1"},
               {"/ip6/2001:db8::5/udp/1/quic-v1", "2001:db8::5"},
               {"/dns4/example.test/tcp/443/wss", "/dns4/example.test/tcp/443/wss"},
               {"/p2p/12D3KooWRelay/p2p-circuit", "/p2p/12D3KooWRelay/p2p-circuit"},
               {"", ""}};
  for (auto& c : cases) EXPECT_EQ(remoteAddrOfMultiaddr(c.in), c.want) << c.in;

  // A host is split off only where a port clearly follows; the plain IPv4, the bare IPv6 and the
  // "@" are returned as they are.
  struct Http {
    std::string_view in, want;
  } http[] = {{"192.0.2.7:5000", "192.0.2.7"},
              {"[2001:db8::1]:443", "2001:db8::1"},
              {"192.0.2.7", "192.0.2.7"},
              {"2001:db8::1", "2001:db8::1"},
              {"@", "@"}};
  for (auto& c : http) EXPECT_EQ(requestIP(c.in), c.want) << c.in;
  auto g = guestKindAndIP("Mozilla/5.0 (X11; Linux x86_64)", "10.0.0.2:1234");
  EXPECT_EQ(g.kind, "browser \u00b7 Linux");
  EXPECT_EQ(g.ip, "10.0.0.2");
}

TEST(OSLabel, NamesThePlatformAndArchitecture) {
  EXPECT_EQ(describeOSFor("linux", "amd64"), "Linux (amd64)");
  EXPECT_EQ(describeOSFor("darwin", "arm64"), "macOS (arm64)");
  // A platform without a row in the table keeps its own spelling.
  EXPECT_EQ(describeOSFor("plan9", "386"), "plan9 (386)");
  EXPECT_EQ(describeOS(), describeOSFor(buildPlatform(), buildArch()));
#if defined(__linux__) && !defined(__ANDROID__)
  EXPECT_EQ(buildPlatform(), "linux");
  // Feeds the label back through kindFromOS: "Linux (amd64)" must be read as "Linux", so the two
  // functions have to stay in step.
  EXPECT_EQ(kindFromOS(describeOS()), "Linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(buildArch(), "amd64");
#endif
}

}  // namespace
}  // namespace zv::access
