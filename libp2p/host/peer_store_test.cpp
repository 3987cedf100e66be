#include "libp2p/host/peer_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/testing/hosts.h"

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

using test::somePeer;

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

// What the host does when a peer's first connection starts and its last one ends.
void connect(PeerStore& ps, const PeerId& p, const Multiaddr& listen) {
  ps.setConnected(p, true);
  PeerInfo info;
  info.agentVersion = "agent/1";
  info.protocols = {"/echo/1"};
  ps.setInfo(p, info);
  ps.addAddrs(p, {listen}, kConnectedAddrTTL);
}
void disconnect(PeerStore& ps, const PeerId& p) {
  ps.updateAddrs(p, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
  ps.setConnected(p, false);
}

TEST(PeerStore, ForgetsAPeerThatLeftOnceItsGraceAndItsAddressesHaveRunOut) {
  FakeClock clock;
  PeerStore ps(clock.fn());
  auto withAddr = somePeer(), without = somePeer(), back = somePeer(), stays = somePeer();
  connect(ps, withAddr, addr("/ip4/10.0.0.1/tcp/1"));
  for (auto& p : {without, back, stays}) {
    ps.setConnected(p, true);
    ps.setInfo(p, PeerInfo{{"/echo/1"}, "agent/1", "", std::nullopt});
  }
  clock.t += 1h;  // a connected peer is never forgotten
  for (auto& p : {withAddr, without, back}) disconnect(ps, p);

  clock.t += PeerStore::kDisconnectedGrace - 1s;
  EXPECT_TRUE(ps.supports(without, "/echo/1"));
  ps.setConnected(back, true);  // back within the grace
  disconnect(ps, back);
  clock.t += 2s;
  EXPECT_FALSE(ps.info(without));
  EXPECT_FALSE(ps.supports(without, "/echo/1"));
  EXPECT_TRUE(ps.info(back));
  EXPECT_TRUE(ps.info(withAddr));  // its address of a recent connection keeps it

  clock.t += kRecentlyConnectedAddrTTL;
  for (auto& p : {withAddr, back}) EXPECT_FALSE(ps.info(p));
  EXPECT_TRUE(ps.addrs(withAddr).empty());
  EXPECT_EQ(ps.peers(), std::vector<PeerId>{stays});
  // A forgotten peer that comes back starts afresh: nothing of the old info survives.
  ps.updateInfo(without, [](PeerInfo& i) { i.protocolVersion = "v2"; });
  auto fresh = ps.info(without);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->agentVersion.empty());
  EXPECT_TRUE(fresh->protocols.empty());
}

TEST(PeerStore, HoldsThePeersOfTheRecentPastNotEveryPeerEverSeen) {
  // A listener that thousands of peers connect to and leave, one a second: it remembers
  // those of the last ten minutes (their recent addresses), about 600, plus one that stays.
  FakeClock clock;
  PeerStore ps(clock.fn());
  auto stays = somePeer();
  connect(ps, stays, addr("/ip4/10.0.0.1/tcp/1"));
  PeerId first, last;
  for (int i = 0; i < 5000; ++i) {
    auto p = somePeer();
    if (i == 0) first = p;
    last = p;
    connect(ps, p, addr("/ip4/10.1.0.1/tcp/" + std::to_string(1000 + i)));
    disconnect(ps, p);
    clock.t += 1s;
  }
  // Forgotten entries are swept when the table doubles: at most about twice what it holds.
  EXPECT_LE(ps.size(), 1300u);
  EXPECT_GE(ps.peers().size(), 600u);
  EXPECT_LE(ps.peers().size(), 602u);
  EXPECT_FALSE(ps.info(first));
  EXPECT_TRUE(ps.info(last));
  EXPECT_TRUE(ps.supports(stays, "/echo/1"));
  // Once they are all forgotten, the next write leaves only what is still remembered.
  clock.t += kRecentlyConnectedAddrTTL;
  ps.addAddrs(somePeer(), {addr("/ip4/10.2.0.1/tcp/1")}, kTempAddrTTL);
  EXPECT_EQ(ps.size(), 2u);
  EXPECT_TRUE(ps.supports(stays, "/echo/1"));
}

}  // namespace
}  // namespace libp2p
