/*
 * Checks the in-memory tables, mostly with a clock moved by hand, so that a day or 90 days pass at
 * once. The tests note records, advance the clock and then look at what the tables still give
 * back. Since list also drops expired records, the tests read size after it or without it,
 * depending on which sweep they are about. Real peer ids matter only where an id is decoded;
 * elsewhere plain words serve as keys.
 */
#include <gtest/gtest.h>

#include "client/machines/known_machines.h"
#include "client/machines/seen_addrs.h"
#include "libp2p/crypto/keys.h"

namespace zv::machines {
namespace {

using namespace std::chrono_literals;

std::string freshId() {
  // A new key pair on each call, so two ids from here differ.
  return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519().value().publicKey())
      .toBase58();
}

TEST(KnownMachines, AnEmptyListingKeepsTheLastHostNameAndAddresses) {
  ManualClock clock;
  knownMachineStore store(clock);
  const std::string id = freshId();
  store.note(
      " " + id + "\t", " box ",
      {"/ip4/192.0.2.1/tcp/1", "/ip4/192.0.2.1/udp/1/quic-v1", "/dns4/box.example/tcp/443/wss"});
  clock.advance(10min);
  // A blank host name and no addresses: only the time of the record may change.
  store.note(id, "  ", {});
  auto rows = store.list();
  // The id was first given with blanks around it, yet both calls reached one record because note
  // trims it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].PeerID, id);
  EXPECT_EQ(rows[0].Hostname, "box");
  EXPECT_EQ(rows[0].Addrs.size(), 3u);
  EXPECT_EQ(rows[0].LastSeen, unixSeconds(clock.now()));
  store.note("   ", "ignored", {"/ip4/192.0.2.1/tcp/1"});
  EXPECT_EQ(store.size(), 1u);

  auto [info, host] = store.addrInfoOf(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id.toBase58(), id);
  EXPECT_EQ(info->addrs.size(), 3u);
  EXPECT_EQ(host, "box");
}

TEST(KnownMachines, ListsTheFiftyNewestAndForgetsThoseNinetyDaysOld) {
  ManualClock clock;
  knownMachineStore store(clock);
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back("peer-" + std::to_string(100 + i));
  store.note("old", "", {});
  // One second past the limit, since a record of exactly 90 days is still kept.
  clock.advance(knownMachineStore::kForgetAfter + 1s);
  for (int i = 0; i < 60; ++i) {
    if (i % 2 == 0) clock.advance(1s);  // pairs of equal age
    store.note(ids[static_cast<std::size_t>(i)], "", {});
  }
  auto rows = store.list();
  ASSERT_EQ(rows.size(), knownMachineStore::kListLimit);
  EXPECT_EQ(rows[0].PeerID, "peer-158") << "equal times in id order";
  EXPECT_EQ(rows[1].PeerID, "peer-159");
  // 50 rows are 25 pairs, from 158 and 159 down to 110 and 111, and the higher id comes last
  // within a pair.
  EXPECT_EQ(rows.back().PeerID, "peer-111");
  EXPECT_EQ(store.size(), 60u) << "the expired record left the table";
}

TEST(KnownMachines, ExpiredRecordsLeaveABigTableWhenTheNextListingIsNoted) {
  ManualClock clock;
  knownMachineStore store(clock);
  // The last of these calls finds 511 records, one short of a sweep.
  for (std::size_t i = 0; i < knownMachineStore::kSweepAt; ++i)
    store.note("p" + std::to_string(i), "", {});
  clock.advance(knownMachineStore::kForgetAfter + 1s);
  // Finds 512 records, all expired, so they go before "fresh" is added.
  store.note("fresh", "", {});
  EXPECT_EQ(store.size(), 1u);
}

TEST(KnownMachines, GivesNoAddressInfoWithoutUsableAddresses) {
  knownMachineStore store;
  const std::string id = freshId();
  store.note(id, "host", {"not an address", "/nope/1"});
  store.note("not-a-peer-id", "host", {"/ip4/192.0.2.1/tcp/1"});
  store.note(freshId(), "", {});
  // In order: an id whose addresses do not parse, an address under an id that does not decode, and
  // an id without a record. The host name stays empty even where the record has one.
  for (const auto& key : {id, std::string("not-a-peer-id"), std::string("unknown")}) {
    auto [info, host] = store.addrInfoOf(key);
    EXPECT_FALSE(info) << key;
    EXPECT_EQ(host, "") << key;
  }
}

TEST(RemovedStore, OnlyTheFirstReportCounts) {
  removedStore removed;
  const std::string id = freshId();
  EXPECT_FALSE(removed.noteFor(id));
  EXPECT_TRUE(removed.note(libp2p::PeerId::parse(id).value()));
  // Both overloads use one set, so a peer noted as a PeerId is already known when given as text.
  EXPECT_FALSE(removed.note(id));
  EXPECT_TRUE(removed.noteFor(id));
  EXPECT_FALSE(removed.note(""));
}

TEST(SeenAddrs, ForgetsAddressesOlderThanADay) {
  ManualClock clock;
  zvSeenAddrs seen(clock);
  seen.note("A", " /ip4/198.51.100.4/tcp/4101 ");
  seen.note("", "/ip4/198.51.100.4/tcp/4101");
  seen.note("B", "  ");
  // Only the first call left a record: the second has an empty id and the third a blank address.
  EXPECT_EQ(seen.size(), 1u);
  clock.advance(5s);
  EXPECT_EQ(seen.get("A"),
            std::make_pair(std::string("/ip4/198.51.100.4/tcp/4101"), std::int64_t{5}));
  EXPECT_EQ(seen.get("B"), std::make_pair(std::string(), std::int64_t{0}));
  // Brings the age to 24 hours and one second.
  clock.advance(24h - 5s + 1s);
  EXPECT_EQ(seen.get("A"), std::make_pair(std::string(), std::int64_t{0}));
}

TEST(SeenAddrs, SweepsOnceTheTableHoldsFiveHundredTwelve) {
  ManualClock clock;
  zvSeenAddrs seen(clock);
  for (std::size_t i = 0; i + 1 < zvSeenAddrs::kSweepAt; ++i)
    seen.note("old" + std::to_string(i), "/ip4/192.0.2.1/tcp/1");
  clock.advance(25h);
  seen.note("new1", "/ip4/192.0.2.2/tcp/1");  // finds 511: no sweep
  EXPECT_EQ(seen.size(), zvSeenAddrs::kSweepAt);
  seen.note("new2", "/ip4/192.0.2.3/tcp/1");  // finds 512: sweeps first
  // Only "new1" and "new2" are left; the 511 old records were 25 hours old.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.get("new1").first, "/ip4/192.0.2.2/tcp/1");
}

}  // namespace
}  // namespace zv::machines
