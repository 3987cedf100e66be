#include "libp2p/host/peer_store.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace libp2p {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  SteadyClock::time_point t{};
  PeerStore::Now fn() {
    return [this] { return t; };
  }
};

Multiaddr addr(const std::string& s) { return *Multiaddr::parse(s); }

PeerId somePeer() { return PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey()); }

TEST(PeerStore, AddressesExpireByTheirOwnLifetimes) {
  FakeClock clock;
  PeerStore ps(clock.fn());
  auto p = somePeer();
  auto a1 = addr("/ip4/10.0.0.1/tcp/1");
  auto a2 = addr("/ip4/10.0.0.2/tcp/2");
  ps.addAddrs(p, {a1}, kTempAddrTTL);
  ps.addAddrs(p, {a2}, kRecentlyConnectedAddrTTL);
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{a2, a1}));  // latest expiry first
  clock.t += kTempAddrTTL;
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{a2}));
  // Adding again never shortens a lifetime.
  ps.addAddrs(p, {a2}, 1s);
  clock.t += 5min;
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{a2}));
  // setAddrs does; a zero lifetime removes.
  ps.setAddrs(p, {a2}, 0s);
  EXPECT_TRUE(ps.addrs(p).empty());
}

TEST(PeerStore, ConnectedAddressesBecomeRecentWhenTheLastConnectionEnds) {
  FakeClock clock;
  PeerStore ps(clock.fn());
  auto p = somePeer();
  auto a = addr("/ip4/10.0.0.1/tcp/1");
  ps.addAddrs(p, {a}, kConnectedAddrTTL);
  ps.addAddrs(p, {addr("/ip4/10.0.0.9/tcp/9")}, kPermanentAddrTTL);
  ps.updateAddrs(p, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
  clock.t += kRecentlyConnectedAddrTTL + 1s;
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{addr("/ip4/10.0.0.9/tcp/9")}));
}

TEST(PeerStore, StripsTheOwnPeerIdAndBoundsWhatAPeerCanStore) {
  PeerStore ps;
  auto p = somePeer();
  ps.addAddrs(p, {addr("/ip4/10.0.0.1/tcp/1/p2p/" + p.toBase58())}, kTempAddrTTL);
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{addr("/ip4/10.0.0.1/tcp/1")}));

  std::vector<Multiaddr> many;
  for (int i = 0; i < 500; ++i)
    many.push_back(addr("/ip4/10.1.0.1/tcp/" + std::to_string(1000 + i)));
  ps.addAddrs(p, many, kTempAddrTTL);
  EXPECT_EQ(ps.addrs(p).size(), PeerStore::kMaxAddrsPerPeer);

  PeerInfo info;
  for (int i = 0; i < 1000; ++i) info.protocols.push_back("/p/" + std::to_string(i));
  info.protocols.push_back("/p/1");
  ps.setInfo(p, info);
  EXPECT_EQ(ps.protocols(p).size(), PeerStore::kMaxProtocolsPerPeer);
  EXPECT_TRUE(ps.supports(p, "/p/1"));
  EXPECT_FALSE(ps.supports(p, "/p/999"));
  ps.removePeer(p);
  EXPECT_TRUE(ps.peers().empty());
}

TEST(PeerStore, ReplacedAddressesDemoteOnlyTheOnesNoLongerAnnounced) {
  FakeClock clock;
  PeerStore ps(clock.fn());
  auto p = somePeer();
  auto kept = addr("/ip4/10.0.0.1/tcp/1");
  auto dropped = addr("/ip4/10.0.0.2/tcp/2");
  auto added = addr("/ip4/10.0.0.3/tcp/3");
  auto manual = addr("/ip4/10.0.0.9/tcp/9");
  ps.addAddrs(p, {kept, dropped}, kConnectedAddrTTL);
  ps.addAddrs(p, {manual}, kPermanentAddrTTL);
  ps.replaceAddrs(p, {kept, addr("/ip4/10.0.0.3/tcp/3/p2p/" + p.toBase58())}, kConnectedAddrTTL,
                  kRecentlyConnectedAddrTTL);
  auto has = [&](const Multiaddr& a) {
    auto v = ps.addrs(p);
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  EXPECT_TRUE(has(dropped));  // still worth a try for a while
  clock.t += kRecentlyConnectedAddrTTL + 1s;
  EXPECT_FALSE(has(dropped));
  EXPECT_TRUE(has(kept));
  EXPECT_TRUE(has(added));
  EXPECT_TRUE(has(manual));  // other lifetimes are not the announcer's to replace
}

TEST(PeerStore, UpdatedInfoKeepsWhatTheChangeLeavesAloneAndStaysBounded) {
  PeerStore ps;
  auto p = somePeer();
  ps.updateInfo(p, [](PeerInfo& i) { i.agentVersion = "agent/1"; });
  ps.updateInfo(p, [](PeerInfo& i) {
    for (int i2 = 0; i2 < 1000; ++i2) i.protocols.push_back("/p/" + std::to_string(i2 % 300));
  });
  auto info = ps.info(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agentVersion, "agent/1");
  EXPECT_EQ(info->protocols.size(), PeerStore::kMaxProtocolsPerPeer);
  EXPECT_TRUE(std::is_sorted(info->protocols.begin(), info->protocols.end()));
  EXPECT_TRUE(std::adjacent_find(info->protocols.begin(), info->protocols.end()) ==
              info->protocols.end());
}

}  // namespace
}  // namespace libp2p
