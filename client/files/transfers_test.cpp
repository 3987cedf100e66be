/*
 * Drives a transfer table on a manual clock, so that rates, idle time and removal come out exact
 * without waiting. The table tests open rows, move the clock and the bytes by hand, then read the
 * rows back through a snapshot, which works out rate and time left for the moment of the call. The
 * last tests check the route parser and the JSON form, which need no table.
 */
#include "client/files/transfers.h"

#include <gtest/gtest.h>

#include "core/json/gojson.h"

namespace zv::files {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMiB = 1024 * 1024;

class TransfersTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  int ticks_ = 0;
  // Declared last, since the table keeps a reference to the clock and its hook writes ticks_.
  TransferTable table_{clock_, [this] { ++ticks_; }};

  // Reading has a side effect: the snapshot also drops rows finished more than 2 s ago. A missing
  // row fails the test but gives an empty row back, so the checks that follow still run.
  TransferRow row(const std::string& id) {
    for (auto& r : table_.snapshot("")) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }
  std::string open(std::int64_t size = 100 * kMiB) {
    return table_.start("peerA", "f.bin", size, kDirDown, kPhaseSending, kOriginPaperclip);
  }
};

TEST_F(TransfersTest, RowsAreNumberedFromOneAndOpeningTicks) {
  EXPECT_EQ(open(), "x1");
  EXPECT_EQ(open(), "x2");
  EXPECT_EQ(ticks_, 2);
  table_.setPhase("x9", kPhaseSending, 0);  // unknown ids tick too, and change nothing
  EXPECT_EQ(ticks_, 3);
  EXPECT_EQ(table_.snapshot("").size(), 2u);
  EXPECT_TRUE(table_.snapshot("peerB").empty());
}

TEST_F(TransfersTest, RateIsSmoothedOverWindowsAndGivesTheTimeLeft) {
  const auto id = open();
  clock_.advance(1s);
  table_.add(id, kMiB);
  // The first window becomes the rate as it stands: 1 MiB in 1 s. With 99 of 100 MiB to go, the
  // time left is 99 s.
  EXPECT_EQ(row(id).rate, kMiB);
  EXPECT_EQ(row(id).eta, 99);
  clock_.advance(1s);
  table_.add(id, 2 * kMiB);
  // The second window ran at 2 MiB/s: 0.65 * 1 + 0.35 * 2 = 1.35.
  EXPECT_EQ(row(id).rate, std::int64_t(1.35 * kMiB));
  // Idle for over 3 s: no rate, time left unknown, until bytes come again.
  clock_.advance(3500ms);
  EXPECT_EQ(row(id).rate, 0);
  EXPECT_EQ(row(id).eta, -1);
}

TEST_F(TransfersTest, AYoungRowGuessesItsRateOnlyAfterAQuarterSecond) {
  const auto id = open();
  clock_.advance(200ms);
  table_.add(id, 256 * 1024);
  EXPECT_EQ(row(id).rate, 0);
  EXPECT_EQ(row(id).eta, -1);
  // At 500 ms the window is still too short to close, so the rate is a guess: 256 KiB / 0.5 s =
  // 512 KiB/s.
  clock_.advance(300ms);
  EXPECT_EQ(row(id).rate, 512 * 1024);
}

TEST_F(TransfersTest, FinishingSettlesDoneAndAFailureKeepsItsReason) {
  const auto ok = open(100), bad = open(100);
  table_.add(ok, 10);
  table_.add(bad, 10);
  table_.finish(ok, false);
  table_.finish(bad, true, "receive file body: unexpected EOF");
  EXPECT_EQ(row(ok).done, 100);
  EXPECT_FALSE(row(ok).failed);
  const auto r = row(bad);
  EXPECT_EQ(r.done, 10);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "receive file body: unexpected EOF");
  EXPECT_EQ(r.rate, 0);
  EXPECT_EQ(r.eta, -1);
  // Finished rows stay 2 s, then the next snapshot drops them.
  clock_.advance(1s);
  EXPECT_EQ(table_.snapshot("").size(), 2u);
  clock_.advance(1500ms);
  // 2.5 s after the end this snapshot removes both rows, so the purge below finds nothing.
  EXPECT_TRUE(table_.snapshot("").empty());
  EXPECT_FALSE(table_.purge(ok));
}

TEST_F(TransfersTest, SeedPhaseAndPurgeKeepTheirOwnRules) {
  const auto id = open(100);
  table_.seed(id, 0);
  table_.seed(id, 40);
  EXPECT_EQ(row(id).done, 40);
  clock_.advance(1s);
  EXPECT_EQ(row(id).rate, 0);  // seeded bytes are not speed
  // Size 0 keeps the old size, while done falls from 40 to 0.
  table_.setPhase(id, kPhaseStaging, 0);
  EXPECT_EQ(row(id).size, 100);
  EXPECT_EQ(row(id).done, 0);
  EXPECT_EQ(row(id).phase, "staging");
  table_.setLocalPath(id, "/tmp/f.bin");
  auto gone = table_.purge(id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->localPath, "/tmp/f.bin");
  EXPECT_TRUE(table_.snapshot("").empty());
}

TEST_F(TransfersTest, AGuardEndsARowItsOwnerLeftOpenAsFailed) {
  std::string id;
  {
    RowGuard g(&table_, open());
    id = g.id();
  }
  EXPECT_TRUE(row(id).failed);
  EXPECT_EQ(row(id).error, "the transfer was interrupted");
  {
    RowGuard g(&table_, open());
    id = g.id();
    g.finish(false);
  }
  EXPECT_FALSE(row(id).failed);
}

TEST(DescribeConn, TheRelayIsTheLastPeerBeforeTheCircuit) {
  // The peer after the circuit is the target, not the relay.
  EXPECT_EQ(relayOfRoute("/ip4/1.2.3.4/tcp/4101/p2p/QmRelay/p2p-circuit/p2p/QmTarget"), "QmRelay");
  EXPECT_EQ(relayOfRoute("/ip4/1.2.3.4/tcp/4101/p2p/QmA/p2p/QmB/p2p-circuit"), "QmB");
  EXPECT_EQ(relayOfRoute("/ip4/1.2.3.4/tcp/4101/p2p-circuit"), "");
  EXPECT_EQ(relayOfRoute("/ip4/1.2.3.4/tcp/4101"), "");
  const auto none = describeConn(nullptr);
  EXPECT_TRUE(none.kind.empty() && none.route.empty() && none.relay.empty());
}

TEST(TransferListing, ShowsRowsWithTheirKeysAndNeverNull) {
  EXPECT_EQ(json::Marshal(transferListingJson("p", {})), R"({"peer":"p","transfers":[]})");
  TransferRow r;
  r.id = "x3";
  r.peer = "p";
  r.name = "a.txt";
  r.size = 10;
  r.done = 4;
  r.dir = "up";
  r.phase = "sending";
  r.kind = "relayed";
  r.route = "/p2p/R/p2p-circuit";
  r.relay = "R";
  r.origin = "paperclip";
  r.localPath = "/x";
  r.rate = 7;
  r.eta = 1;
  EXPECT_EQ(json::Marshal(transferRowJson(r)),
            R"({"id":"x3","peer":"p","name":"a.txt","size":10,"done":4,"dir":"up",)"
            R"("phase":"sending","kind":"relayed","route":"/p2p/R/p2p-circuit","relay":"R",)"
            R"("failed":false,"origin":"paperclip","has_file":true,"rate":7,"eta":1})");
  // Empty kind, route, relay, origin and path leave their keys out, while a zero size or rate and
  // an unknown eta are still written.
  TransferRow bare;
  bare.failed = true;
  bare.error = "why";
  EXPECT_EQ(json::Marshal(transferRowJson(bare)),
            R"({"id":"","peer":"","name":"","size":0,"done":0,"dir":"","phase":"",)"
            R"("failed":true,"error":"why","rate":0,"eta":-1})");
}

}  // namespace
}  // namespace zv::files
