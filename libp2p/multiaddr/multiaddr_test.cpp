/*
 * Checks Multiaddr through its text form, its binary form and its operations on components, then
 * the address classes and DNS resolution that take a Multiaddr. Addresses that ought to parse are
 * mostly built with ma(), and binary fixtures are written as hex text and converted by hex(). The
 * rejection tables call parse and fromBytes directly, since a failure is the expected result there
 * and the error itself is inspected.
 */
#include "libp2p/multiaddr/multiaddr.h"

#include <gtest/gtest.h>

#include "libp2p/multiaddr/address_class.h"
#include "libp2p/multiaddr/dns.h"

namespace libp2p {
namespace {

constexpr std::string_view kPeer = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";

// Reads two hex digits per byte, so "047f" gives 0x04 0x7f. A single digit left at the end is
// ignored, and std::stoi throws on a pair such as "zz".
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A parse failure is recorded without ending the test. The caller then goes on with an empty
// address, so comparisons that follow may fail as well; look at the first message.
Multiaddr ma(std::string_view text) {
  auto r = Multiaddr::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text);
  return r ? *r : Multiaddr();
}

TEST(MultiaddrText, RoundTripsEverySupportedProtocol) {
  // These texts must be in the exact spelling that toString() produces, because the loop compares
  // the output character by character.
  const std::string texts[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip6/::1/udp/4001/quic-v1",
      "/ip6zone/eth0/ip6/fe80::1/tcp/0",
      "/dns/example.com/tcp/443/wss",
      "/dns4/relay.example/tcp/443/tls/sni/relay.example/ws",
      "/dns6/x.example/udp/1/quic",
      "/dnsaddr/bootstrap.example",
      "/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/uEiAkH5a4DPGKUuOBjYw0CgwjvcJCJMD2K_"
      "1aluKR_tpevQ",
      "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer) + "/p2p-circuit/p2p/" + std::string(kPeer),
  };
  for (const auto& t : texts) {
    auto a = Multiaddr::parse(t);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(a) << t << ": " << a.error().text;
    EXPECT_EQ(a->toString(), t);
    auto back = Multiaddr::fromBytes(a->bytes());
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(*back, *a);
  }
}

TEST(MultiaddrText, HasTheStandardBinaryForm) {
  // 04 is ip4 followed by its four raw bytes, 06 is tcp, and 0fa1 is port 4001 with the high byte
  // first. Fixed-size values carry no length.
  EXPECT_EQ(ma("/ip4/127.0.0.1/tcp/4001").bytes(), hex("047f000001060fa1"));
  // Codes above 127 need two varint bytes: udp 0x0111 is written 91 02 and quic-v1 0x01cd is
  // written cd 03. Port 1234 is 04d2.
  EXPECT_EQ(ma("/ip4/1.2.3.4/udp/1234/quic-v1").bytes(), hex("04010203049102"
                                                             "04d2cd03"));
  // A variable-size value has its length in front: 36 is dns4, 02 the length, 6162 the name "ab".
  // ws has no value, so its code dd 03 ends the address.
  EXPECT_EQ(ma("/dns4/ab/tcp/80/ws").bytes(), hex("36026162060050dd03"));
}

TEST(MultiaddrText, AcceptsLegacyAndLenientSpellings) {
  // Both names lead to the same table entry, whose name is p2p, so the old spelling is not kept in
  // the output.
  EXPECT_EQ(ma("/ipfs/" + std::string(kPeer)).toString(), "/p2p/" + std::string(kPeer));
  EXPECT_EQ(ma("/ip4/1.2.3.4/tcp/5/").toString(), "/ip4/1.2.3.4/tcp/5");
  auto id = PeerId::parse(kPeer);
  ASSERT_TRUE(id);
  // The CID form of a peer id is accepted as a /p2p value, but the address prints it in base58.
  EXPECT_EQ(ma("/p2p/" + id->toCid()).toString(), "/p2p/" + std::string(kPeer));
}

TEST(MultiaddrText, RejectsBadAddressesWithAClearError) {
  // Ports must be plain decimal from 0 to 65535, without a sign or a leading zero. An empty
  // component in the middle is an error, although one trailing slash is accepted. The certhash
  // value is readable base64url, but its three zero bytes do not form a multihash: code 0, length
  // 0 and one byte too many.
  const std::string_view bad[] = {
      "",
      "/",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/1.2.3",
      "/ip4/256.1.1.1",
      "/ip4/01.2.3.4",
      "/ip6/1::2::3",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/+1",
      "/tcp/012",
      "/tcp/abc",
      "/udp/",
      "/foo/1",
      "/ip4/1.2.3.4//tcp/1",
      "/p2p/notapeerid",
      "/dns4/",
      "/certhash/uAAAA",
  };
  for (auto t : bad) {
    auto r = Multiaddr::parse(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().kind, zv::Errc::kInvalid);
    EXPECT_TRUE(r.error().text.starts_with("invalid multiaddr \"")) << r.error().text;
  }
  auto unknown = Multiaddr::parse("/ip4/1.2.3.4/sctp/5");
  ASSERT_FALSE(unknown);
  // The whole message is compared, so this wording is part of what callers may rely on.
  EXPECT_EQ(unknown.error().text,
            "invalid multiaddr \"/ip4/1.2.3.4/sctp/5\": unknown protocol \"sctp\"");
  EXPECT_FALSE(Multiaddr::parse(std::string(Multiaddr::kMaxTextSize + 1, 'a')));
}

TEST(MultiaddrBytes, RejectsTruncatedUnknownAndInvalidComponents) {
  // Zero bytes are refused here even though a default-constructed Multiaddr holds none. In the
  // last entry ffffffff0f is the varint 4294967295, a length that must be refused with a single
  // byte behind it.
  const std::string_view bad[] = {
      "",                        // empty
      "047f0000",                // short ip4
      "06",                      // tcp without port
      "3605616263",              // dns4 length past the end
      "3602612f",                // dns4 name with '/'
      "a503a5a5a5",              // p2p value that is not a peer id
      "ff7f",                    // unknown code
      "8080808080808080808001",  // over-long varint code
      "36ffffffff0f61",          // huge length
  };
  for (auto w : bad) {
    auto r = Multiaddr::fromBytes(hex(w));
    ASSERT_FALSE(r) << w;
    EXPECT_TRUE(r.error().text.starts_with("invalid multiaddr bytes: ")) << r.error().text;
  }
}

TEST(MultiaddrOps, EncapsulatesDecapsulatesAndFindsValues) {
  const Multiaddr relay = ma("/ip4/5.6.7.8/tcp/4001/p2p/" + std::string(kPeer));
  const Multiaddr circuit = relay.encapsulate(ma("/p2p-circuit"));
  EXPECT_EQ(circuit.toString(), relay.toString() + "/p2p-circuit");
  EXPECT_EQ(circuit.decapsulate(ma("/p2p-circuit")), relay);
  // Everything from the match onward goes, so the /p2p and /p2p-circuit components behind
  // /tcp/4001 are dropped too.
  EXPECT_EQ(circuit.decapsulate(ma("/tcp/4001")).toString(), "/ip4/5.6.7.8");
  // Values count in the match: /tcp/9 does not occur in an address with /tcp/4001.
  EXPECT_EQ(circuit.decapsulate(ma("/tcp/9")), circuit);
  // Here the code alone decides, so the caller need not know the peer id being cut off.
  EXPECT_EQ(circuit.decapsulateCode(multiaddr::kP2p), ma("/ip4/5.6.7.8/tcp/4001"));
  // Decapsulation removes the last occurrence of the inner address.
  EXPECT_EQ(ma("/ip4/1.1.1.1/tcp/1/ws/tcp/1/ws").decapsulate(ma("/tcp/1/ws")),
            ma("/ip4/1.1.1.1/tcp/1/ws"));

  EXPECT_EQ(circuit.valueFor(multiaddr::kTcp), "4001");
  // An empty string means the component is present without a value; nullopt means it is absent.
  // Callers must keep the two apart.
  EXPECT_EQ(circuit.valueFor(multiaddr::kP2pCircuit), "");
  EXPECT_EQ(circuit.valueFor(multiaddr::kUdp), std::nullopt);
  EXPECT_TRUE(circuit.hasProtocol(multiaddr::kP2pCircuit));
  auto comps = circuit.components();
  // The size is asserted before indexing, since a shorter vector would make the lines below read
  // past its end.
  ASSERT_EQ(comps.size(), 4u);
  EXPECT_EQ(comps[0].name(), "ip4");
  EXPECT_EQ(comps[0].valueText(), "5.6.7.8");
  EXPECT_EQ(comps[2].valueText(), kPeer);
}

TEST(MultiaddrOps, ExtractsAndStripsThePeerId) {
  auto a = ma("/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer));
  ASSERT_TRUE(a.peerId());
  EXPECT_EQ(a.peerId()->toBase58(), kPeer);
  EXPECT_EQ(a.withoutPeerId(), ma("/ip4/1.2.3.4/tcp/1"));
  EXPECT_FALSE(ma("/ip4/1.2.3.4/tcp/1").peerId());
  // Stripping an address that has no peer id is a no-op, so callers need not test for one first.
  EXPECT_EQ(ma("/ip4/1.2.3.4/tcp/1").withoutPeerId(), ma("/ip4/1.2.3.4/tcp/1"));
}

TEST(MultiaddrOps, BuildsAddressesFromSocketEndpoints) {
  struct Case {
    std::string_view ip, transport;
    std::uint16_t port;
    std::string_view want;
  };
  // An IPv4-mapped IPv6 address comes out as /ip4, and the zone after '%' moves into an /ip6zone
  // component placed before /ip6.
  const Case cases[] = {
      {"10.0.0.1", "tcp", 80, "/ip4/10.0.0.1/tcp/80"},
      {"::1", "udp", 4001, "/ip6/::1/udp/4001"},
      {"::ffff:1.2.3.4", "tcp", 5, "/ip4/1.2.3.4/tcp/5"},
      {"fe80::1%eth0", "tcp", 6, "/ip6zone/eth0/ip6/fe80::1/tcp/6"},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::fromIpPort(c.ip, c.transport, c.port);
    ASSERT_TRUE(a) << c.ip;
    EXPECT_EQ(a->toString(), c.want);
  }
  // ws is a known protocol but takes no port, so it is refused as a transport.
  EXPECT_FALSE(Multiaddr::fromIpPort("1.2.3.4", "ws", 1));
  EXPECT_FALSE(Multiaddr::fromIpPort("nope", "tcp", 1));
}

TEST(AddressClass, SortsIpAddressesIntoClasses) {
  struct Case {
    std::string_view addr;
    bool loopback, priv, pub;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true, true, false},
      {"/ip6/::1/tcp/1", true, true, false},
      {"/ip4/192.168.1.20/tcp/1", false, true, false},
      {"/ip4/10.1.2.3/tcp/1", false, true, false},
      {"/ip4/172.31.255.1/tcp/1", false, true, false},
      {"/ip4/172.32.0.1/tcp/1", false, false, true},
      {"/ip4/100.64.0.1/tcp/1", false, true, false},
      {"/ip4/169.254.3.4/tcp/1", false, true, false},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", false, true, false},
      {"/ip6/fd00::5/tcp/1", false, true, false},
      {"/ip4/8.8.8.8/tcp/1", false, false, true},
      {"/ip6/2606:4700::1111/udp/1/quic-v1", false, false, true},
      {"/ip4/0.0.0.0/tcp/1", false, false, false},
      {"/ip4/224.0.0.1/udp/1", false, false, false},
      {"/ip6/2001:db8::1/tcp/1", false, false, false},
      {"/dns4/localhost/tcp/1", false, false, false},
  };
  for (const auto& c : cases) {
    const Multiaddr a = ma(c.addr);
    EXPECT_EQ(multiaddr::isLoopback(a), c.loopback) << c.addr;
    EXPECT_EQ(multiaddr::isPrivate(a), c.priv) << c.addr;
    EXPECT_EQ(multiaddr::isPublic(a), c.pub) << c.addr;
  }
  EXPECT_TRUE(multiaddr::isUnspecified(ma("/ip6/::/tcp/1")));
  EXPECT_TRUE(multiaddr::isLinkLocal(ma("/ip4/169.254.0.1")));
  EXPECT_TRUE(multiaddr::isCircuit(ma("/p2p/" + std::string(kPeer) + "/p2p-circuit")));
}

TEST(Dns, ResolvesLocalhostKeepingTheRestOfTheAddress) {
  auto r = multiaddr::resolveDns(ma("/dns4/localhost/tcp/4001/ws"));
  ASSERT_TRUE(r) << r.error().text;
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) {
    EXPECT_TRUE(multiaddr::isLoopback(a)) << a.toString();
    EXPECT_TRUE(a.toString().ends_with("/tcp/4001/ws")) << a.toString();
    // /dns4 asks for IPv4 only, so an /ip6 result would be wrong here even if it were loopback.
    EXPECT_TRUE(a.hasProtocol(multiaddr::kIp4));
  }
  const Multiaddr plain = ma("/ip4/1.2.3.4/tcp/1");
  auto same = multiaddr::resolveDns(plain);
  ASSERT_TRUE(same);
  // An address without a DNS component comes back as the only result, so callers can pass any
  // address through.
  EXPECT_EQ(*same, std::vector<Multiaddr>{plain});
  auto dnsaddr = multiaddr::resolveDns(ma("/dnsaddr/example.com"));
  ASSERT_FALSE(dnsaddr);
  EXPECT_EQ(dnsaddr.error().kind, zv::Errc::kUnsupported);
}

}  // namespace
}  // namespace libp2p
