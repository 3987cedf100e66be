/*
 * Drives PeerList with a scripted registry: each list call takes the next queued answer and
 * records its request. The fixture makes three fresh ids: this machine, a peer the registry lists,
 * and an own device known from the roster that only the lookup finds. Rows are compared as one
 * text of name, kind and online mark, so a single string checks their order too.
 */
#include "client/peers/peer_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "client/presence/signal_ask.h"
#include "core/text/gofmt.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::peers {
namespace {

std::string newId() {
  auto k = libp2p::PrivateKey::generateEd25519();
  return libp2p::PeerId::fromPublicKey(k->publicKey()).toBase58();
}

// A peer list over scripted registry answers: `self` lists `listed`; `own` is an own device
// the list does not return, which "where" finds.
class PeerListTest : public ::testing::Test {
 protected:
  PeerListTest() : list_(deps()) {}

  PeerListDeps deps() {
    PeerListDeps d{.clock = clock_};
    d.ask = [this](wire::RegistryReq req, Deadline) -> Result<wire::RegistryResp> {
      asked_.push_back(req);
      // A test must queue one answer per list call, as front() on an empty deque is undefined.
      auto r = std::move(answers_.front());
      answers_.pop_front();
      return r;
    };
    d.where = [this](std::vector<std::string> ids, Deadline) {
      std::vector<wire::RegistryListEntry> out;
      for (const auto& id : ids) {
        if (id == own_) out.push_back({.peer = own_, .hostname = "study-own", .updated = now()});
      }
      return out;
    };
    d.self = [this] { return self_; };
    d.roomId = [] { return std::string("room-here"); };
    d.roster = [this] {
      return std::vector<wire::RosterEntry>{{own_, "", "", "room-there", 0, 0}};
    };
    d.users = [] { return std::vector<access::AuthUser>{}; };
    return d;
  }
  std::string now() const { return text::formatRFC3339(clock_.now(), true); }
  // Only the first entry can become a row: this machine's own entry and the one whose id does not
  // parse are skipped.
  wire::RegistryResp listing() const {
    wire::RegistryResp r;
    r.ok = true;
    r.listeners = {{.peer = listed_, .hostname = " Box ", .updated = now()},
                   {.peer = self_, .hostname = "me"},
                   {.peer = "not-an-id"}};
    return r;
  }

  ManualClock clock_;
  std::string self_ = newId(), listed_ = newId(), own_ = newId();
  std::deque<Result<wire::RegistryResp>> answers_;
  std::vector<wire::RegistryReq> asked_;
  // Declared last because its collaborators refer to the members above, which must be built before
  // it and outlive it.
  PeerList list_;
};

std::string order(const std::vector<circlePeer>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.name + "/" + r.kind + (r.online ? "+" : "-") + " ";
  return out;
}

// The own device is appended second, from the lookup, yet sorts first because "device" ranks
// before "other". Its roster room follows the current circle in the request.
TEST_F(PeerListTest, OneListForEveryCircleThenWhereForOwnDevicesItMissed) {
  answers_.push_back(listing());
  auto rows = list_.list(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(order(**rows), "study-own/device+ Box/other+ ");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].cmd, "list");
  EXPECT_EQ(asked_[0].rooms, (std::vector<std::string>{"room-here", "room-there"}));
}

// The refused answer carries no listeners, so Box in the second result must come from the kept
// list. The third call shows that a kept list does not hide a failed exchange.
TEST_F(PeerListTest, ARefusalKeepsTheLastGoodRowsAndAFailureIsAnError) {
  answers_.push_back(listing());
  wire::RegistryResp refused;
  refused.ok = false;
  answers_.push_back(refused);
  answers_.push_back(makeError(Errc::kClosed, "open registry stream: reset"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ASSERT_TRUE(list_.list(deadline));
  auto again = list_.list(deadline);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(order(**again), "study-own/device+ Box/other+ ");
  auto failed = list_.list(deadline);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "open registry stream: reset");
}

// The lookup would have made the own device online, so an offline row shows it was not used.
TEST_F(PeerListTest, WithoutASignalOnlyLocalKnowledgeOffline) {
  answers_.push_back(makeError(Errc::kClosed, std::string(presence::kNoSignalYet)));
  auto rows = list_.list(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 1u);
  EXPECT_EQ((**rows)[0].peer, own_);
  EXPECT_FALSE((**rows)[0].online);
}

}  // namespace
}  // namespace zv::peers
