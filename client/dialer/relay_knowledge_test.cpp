// Relay knowledge: circuit addresses and their relays, the dial order by score, region and
// last use, the nearer-relay choice, the bounded tables and the relay memory file.
#include "client/dialer/relay_knowledge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json/gojson.h"
#include "tests/support/files.h"

namespace zv::dialer {
namespace {

// Each call generates a new key pair, so ids differ on every run and an expectation must not
// depend on how two of them sort.
libp2p::PeerId newPeer() {
  return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey());
}

Multiaddr addr(const std::string& text) { return Multiaddr::parse(text).value(); }

// A circuit through `relay` to `target`, over a leg with port `port`.
Multiaddr circuit(const libp2p::PeerId& relay, int port, const libp2p::PeerId& target) {
  // The relay's id comes before /p2p-circuit and the target's after it, so a lookup that took the
  // last id in the whole address would return the target. The port serves to tell apart two
  // circuits through one relay.
  return addr("/ip4/198.51.100.1/tcp/" + std::to_string(port) + "/p2p/" + relay.toBase58() +
              "/p2p-circuit/p2p/" + target.toBase58());
}

// All tagged relays share one address, so the tests can tell them apart by id and region only.
RelayTagged tagged(const libp2p::PeerId& id, std::string region) {
  return {{id, {addr("/ip4/198.51.100.1/tcp/4001")}}, std::move(region)};
}

TEST(RelayAddrs, RelayOfACircuitItsLegAndTheProbeTarget) {
  const auto r = newPeer(), l = newPeer();
  const auto c =
      addr("/ip4/1.2.3.4/tcp/4001/p2p/" + r.toBase58() + "/p2p-circuit/p2p/" + l.toBase58());
  // The address carries two ids, and only the one ahead of the circuit marker may be returned.
  EXPECT_EQ(relayIDOf(c), r.toBase58());
  EXPECT_EQ(relayLegText(c), "/ip4/1.2.3.4/tcp/4001/p2p/" + r.toBase58());
  // A relay's own address has an id but no circuit marker, so it counts as direct and gives an
  // empty text.
  EXPECT_EQ(relayIDOf(addr("/ip4/1.2.3.4/tcp/4001/p2p/" + r.toBase58())), "");
  EXPECT_EQ(relayLegText(addr("/ip4/1.2.3.4/tcp/4001")), "");

  // Kind outweighs position: the plain TCP address stands third, yet it is preferred to the
  // WebSocket one before it. The QUIC address runs over UDP and cannot be the target of a TCP
  // connect.
  EXPECT_EQ(tcpHostPortOf({addr("/ip4/1.2.3.4/udp/4001/quic-v1"),
                           addr("/ip4/1.2.3.4/tcp/443/tls/ws"), addr("/ip4/1.2.3.4/tcp/4001")}),
            "1.2.3.4:4001");
  // Without a plain TCP address the WebSocket one serves, and its DNS name is kept as text rather
  // than resolved.
  EXPECT_EQ(
      tcpHostPortOf({addr("/ip4/1.2.3.4/udp/4001/quic-v1"), addr("/dns4/r.example/tcp/443/wss")}),
      "r.example:443");
  // Without the brackets the port could not be told from the last group of the IPv6 address.
  EXPECT_EQ(tcpHostPortOf({addr("/ip6/2001:db8::1/tcp/4001")}), "[2001:db8::1]:4001");
  EXPECT_EQ(tcpHostPortOf({addr("/ip4/1.2.3.4/udp/4001/quic-v1")}), "");

  // With no region the 58-character id is cut to its last six characters, while the
  // three-character id below stays whole.
  EXPECT_EQ(relayLabelText(std::string(52, 'x') + "abcdef", ""), "…abcdef");
  EXPECT_EQ(relayLabelText("abc", ""), "abc");
  EXPECT_EQ(relayLabelText(std::string(52, 'x'), "eu-west-1"), "eu-west-1");
}

// Runs the ordering over four relays and one listener, then turns the resulting addresses back
// into small integers, so that expectations can be written without the random ids.
class CircuitOrder : public ::testing::Test {
 protected:
  // The region given here is the machine's own, so relays tagged ap-southeast-1 are the near ones
  // in these tests.
  CircuitOrder() : k_("ap-southeast-1", &memory_) {
    for (auto& r : r_) r = newPeer();
  }
  // Probed round trips of the dialer and of the listener, per relay index; -1 for none.
  void scores(std::vector<int> dialer, std::vector<int> listener) {
    std::map<std::string, std::int64_t> table;
    // Both vectors are indexed up to the length of the first, so the listener's must be at least
    // as long. Relays beyond that length get no round trip on either side.
    for (std::size_t i = 0; i < dialer.size(); ++i) {
      // Only negative values are left out. A zero is stored, which lets a test tell a zero round
      // trip from an absent one.
      if (dialer[i] >= 0) k_.probes().set(r_[i].toBase58(), dialer[i]);
      if (listener[i] >= 0) table[r_[i].toBase58()] = listener[i];
    }
    k_.listeners().note(l_.toBase58(), table, {});
  }
  // The relay indexes of the ordered addresses.
  std::vector<int> order(const std::vector<Multiaddr>& in) {
    std::vector<int> out;
    for (const auto& a : k_.orderCircuitsByScore(l_.toBase58(), in)) {
      for (int i = 0; i < 4; ++i) {
        // 6 is the multiaddr protocol code of TCP, so this reads the port. Relay 1 on port 4002
        // gives 1 x 10 + 2 = 12, and relay 0 on port 4001 gives 0 x 10 + 1 = 1.
        if (relayIDOf(a) == r_[i].toBase58())
          out.push_back(i * 10 + std::stoi(*a.valueFor(6)) % 10);
      }
    }
    return out;
  }

  // Declared before the knowledge, which keeps a pointer to it: members are built in this order
  // and destroyed in reverse, so the pointer stays valid throughout.
  zvRelayBook memory_;
  RelayKnowledge k_;
  libp2p::PeerId r_[4];
  libp2p::PeerId l_ = newPeer();
};

TEST_F(CircuitOrder, WithFewerThanTwoScoresRegionRankThenTheLastUsedRelayLeads) {
  k_.relays().setKnown({tagged(r_[0], "us-west-1"), tagged(r_[1], "ap-southeast-1"),
                        tagged(r_[2], "us-east-1"), tagged(r_[3], "ap-southeast-1")});
  // Relay 0 scores 10 + 10 = 20, but a single score has nothing to be compared with, so it earns
  // no lead and ends up behind the near relays.
  scores({10, -1, -1, -1}, {10, -1, -1, -1});  // one scored relay only
  // This book was never loaded and so has no path; the note stays in memory and writes no file.
  memory_.note(l_.toBase58(), r_[3].toBase58());
  // Codes: relay index x 10 + the port's last digit; two addresses through relay 1.
  const std::vector<Multiaddr> in = {circuit(r_[0], 4001, l_), circuit(r_[1], 4001, l_),
                                     circuit(r_[2], 4001, l_), circuit(r_[1], 4002, l_),
                                     circuit(r_[3], 4001, l_)};
  // Same region (rank 0): relays 1 and 3, the last used (3) first; then the rest in order.
  EXPECT_EQ(order(in), (std::vector<int>{31, 11, 12, 1, 21}));
}

TEST_F(CircuitOrder, SlowRelaysGoLastWhateverTheirRegionAndUnscoredOnesCountAsFast) {
  k_.relays().setKnown({tagged(r_[0], "ap-southeast-1"), tagged(r_[1], "us-west-1"),
                        tagged(r_[2], "us-east-1"), tagged(r_[3], "eu-west-1")});
  // Scores 140 (near region), 100, 125; relay 3 unscored. Threshold 100 x 1.3 = 130.
  scores({70, 50, 60, -1}, {70, 50, 65, -1});
  const std::vector<Multiaddr> in = {circuit(r_[0], 4001, l_), circuit(r_[1], 4001, l_),
                                     circuit(r_[2], 4001, l_), circuit(r_[3], 4001, l_)};
  // Relay 0 scores 140, above 130, and goes last although it alone shares the machine's region.
  // Relay 2 at 125 is within the limit, and relay 3 stays ahead of the slow one without any score.
  EXPECT_EQ(order(in), (std::vector<int>{11, 21, 31, 1}));
  // The lowest sum wins, 50 + 50 = 100, and the near region of relay 0 gives it no advantage here.
  EXPECT_EQ(k_.bestScoredRelay(l_.toBase58(), in), r_[1].toBase58());
  EXPECT_EQ(k_.relayScore(l_.toBase58(), r_[2].toBase58()), 125);
  EXPECT_EQ(k_.relayScore(l_.toBase58(), r_[3].toBase58()), std::nullopt);
}

TEST_F(CircuitOrder, AListenerRoundTripOfZeroLeavesTheScoreUnknown) {
  // Relay 0 must not come out as 5 + 0 = 5, which would beat the properly measured relay 1 at 5 +
  // 7 = 12.
  scores({5, 5}, {0, 7});
  EXPECT_EQ(k_.relayScore(l_.toBase58(), r_[0].toBase58()), std::nullopt);
  EXPECT_EQ(k_.relayScore(l_.toBase58(), r_[1].toBase58()), 12);
}

TEST(RelayTables, EveryTableIsBounded) {
  relayProbeBook book;
  for (std::size_t i = 0; i < relayProbeBook::kMaxProbed + 20; ++i)
    book.set("r" + std::to_string(i), 1);
  EXPECT_EQ(book.size(), relayProbeBook::kMaxProbed);
  // A size of 2 afterwards also requires that r1 and r2 were among the 128 ids kept when 148 were
  // offered.
  book.sweep({"r1", "r2"});
  EXPECT_EQ(book.size(), 2u);

  listenerRelayTables tables;
  std::map<std::string, std::int64_t> big;
  for (int i = 0; i < 200; ++i) big["r" + std::to_string(i)] = i + 1;
  // Five listeners too many are noted, so L0 to L4 are pushed out and L10 is still there for the
  // check of its relay count, cut from 200 to 64.
  for (std::size_t i = 0; i < listenerRelayTables::kMaxListeners + 5; ++i) {
    tables.note("L" + std::to_string(i), big, {});
  }
  EXPECT_EQ(tables.listeners(), listenerRelayTables::kMaxListeners);
  EXPECT_FALSE(tables.rtt("L0")) << "the one noted longest ago went first";
  EXPECT_EQ(tables.rtt("L10")->size(), listenerRelayTables::kMaxRelaysPerListener);
  tables.note("  ", big, {});
  tables.note("L1", {}, {});  // nothing to store
  EXPECT_EQ(tables.listeners(), listenerRelayTables::kMaxListeners);

  dialerRelays known;
  std::vector<RelayTagged> many;
  for (std::size_t i = 0; i < dialerRelays::kMaxKnown + 3; ++i)
    many.push_back(tagged(newPeer(), ""));
  known.setKnown(many);
  EXPECT_EQ(known.knownRelays().size(), dialerRelays::kMaxKnown);
}

TEST(RelayListing, UsableRowsFirstThenRegionAndIdWithAdvertisedOnesTheSignalNeverNamed) {
  const auto a = newPeer(), b = newPeer(), extra = newPeer(), l = newPeer();
  // Relay a is announced twice and also advertised by the listener, yet it must give one row; with
  // b and extra that makes three.
  std::vector<RelayTagged> known = {tagged(a, "us-west-1"), tagged(b, "ap-southeast-1"),
                                    tagged(a, "us-west-1")};
  std::vector<Multiaddr> listener = {circuit(a, 4001, l), circuit(extra, 4001, l)};
  std::map<std::string, std::vector<std::string>> inUse = {{a.toBase58(), {"relay-tcp"}}};
  auto rows = relayChoices(
      known, &listener, inUse, [&](const std::string& id) { return id == a.toBase58() ? 42 : 0; },
      "ap-southeast-1");
  ASSERT_EQ(rows.size(), 3u);
  // Usable: a (us-west-1) and extra (no region): "" sorts before "us-west-1".
  EXPECT_EQ(rows[0].Peer, extra.toBase58());
  // A circuit advertised by the listener is enough to make a relay usable, even if it was not
  // announced and its region is unknown.
  EXPECT_TRUE(rows[0].Usable);
  EXPECT_TRUE(rows[0].Region.empty());
  EXPECT_EQ(rows[1].Peer, a.toBase58());
  // The exact text fixes the key order as well as the values. The row's region differs from the
  // machine's own, so the scope is intl and no key for Mine is written.
  EXPECT_EQ(json::Marshal(toJson(rows[1])),
            "{\"peer\":\"" + a.toBase58() +
                "\",\"region\":\"us-west-1\",\"addrs\":[\"/ip4/198.51.100.1/tcp/4001\"],"
                "\"usable\":true,\"in_use\":true,\"in_use_by\":[\"relay-tcp\"],\"score_ms\":42,"
                "\"scope\":\"intl\"}");
  EXPECT_EQ(rows[2].Peer, b.toBase58());
  // Relay b is announced, but the listener has no circuit through it, so it sorts last even though
  // it is in the machine's own region.
  EXPECT_FALSE(rows[2].Usable);
  EXPECT_TRUE(rows[2].Mine);
}

TEST(RelayMemory, RemembersPerContactSavesOnChangeOnlyAndSurvivesDamage) {
  test::ScratchDir dir("relaymem");
  const auto paths = StatePaths::inFolder(dir.path().string());
  const auto file = dir.path() / "zarvane-relays.json";
  {
    zvRelayBook book;
    book.load(paths);
    book.note(" L1 ", "R1");
    ASSERT_TRUE(std::filesystem::exists(file));
    // With the file gone, any save would bring it back, which makes an unwanted write visible.
    std::filesystem::remove(file);
    book.note("L1", "R1");  // unchanged: no write
    EXPECT_FALSE(std::filesystem::exists(file));
    book.note("L1", "R2");
    book.noteRegion(" EU-West-1 ");
  }
  EXPECT_EQ(test::slurp(file),
            "{\n  \"by\": {\n    \"L1\": \"R2\"\n  },\n  \"region\": \"eu-west-1\"\n}");
  zvRelayBook again;
  again.load(paths);
  EXPECT_EQ(again.get("L1"), "R2");
  EXPECT_EQ(again.region(), "eu-west-1");

  // The byte order mark is followed by broken JSON, so loading must survive the parse failure
  // itself and not just skip the mark.
  test::writeFile(file, "\xEF\xBB\xBF{not json");
  zvRelayBook damaged;
  damaged.load(paths);
  EXPECT_EQ(damaged.get("L1"), "");
  damaged.note("L2", "R9");  // the next change overwrites the damage
  EXPECT_NE(test::slurp(file).find("\"L2\": \"R9\""), std::string::npos);

  // Never loaded, so these 1034 notes touch no disk; the ten oldest, L0 to L9, are dropped.
  zvRelayBook bounded;
  for (std::size_t i = 0; i < zvRelayBook::kMaxContacts + 10; ++i) {
    bounded.note("L" + std::to_string(i), "R");
  }
  EXPECT_EQ(bounded.contacts(), zvRelayBook::kMaxContacts);
  EXPECT_EQ(bounded.get("L0"), "");
}

}  // namespace
}  // namespace zv::dialer
