/*
 * Runs PeerLookup against a real loopback host and a scripted signal. The fake asker records each
 * request in asked_ and replies with answer_, so a test sets the answer, runs a look-up and then
 * checks the host's peer store and the number of requests. The last test checks the address filter
 * alone, from a table.
 */
#include "client/presence/peer_lookup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "libp2p/testing/hosts.h"

namespace zv::presence {
namespace {

using libp2p::Multiaddr;

class PeerLookupTest : public ::testing::Test {
 protected:
  PeerLookupTest() {
    // learnKey and learnRelayLegs stay unset, so these tests also cover a look-up with empty
    // hooks.
    lookup_ = std::make_unique<PeerLookup>(PeerLookup::Deps{
        .host = host_,
        .asker =
            [this] {
              return SignalAsk(
                  [this](wire::RegistryReq req,
                         std::chrono::seconds) -> libp2p::Task<Result<wire::RegistryResp>> {
                    asked_.push_back(req);
                    // The reply is a copy, so one answer_ can serve several requests in a test.
                    co_return answer_;
                  });
            },
        .noteSeen = [this](const wire::RegistryListEntry& e) { seen_.push_back(e.observed); }});
  }
  static std::string peerText() {
    // A fresh key each time gives distinct, valid peer ids.
    return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519().value().publicKey())
        .toBase58();
  }
  std::vector<std::string> addrsOf(const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& a : host_->peerStore().addrs(libp2p::PeerId::parse(peer).value())) {
      out.push_back(a.toString());
    }
    // Sorted so that the expectations do not depend on the order of the peer store.
    std::sort(out.begin(), out.end());
    return out;
  }

  // net_ must stay above host_: members are initialised in this order, and host_ is made by net_.
  libp2p::test::LoopbackHosts net_;
  libp2p::HostPtr host_ = net_.listening();
  Result<wire::RegistryResp> answer_ = wire::RegistryResp{.ok = true};
  std::vector<wire::RegistryReq> asked_;  // only touched by one task at a time
  std::vector<std::string> seen_;
  std::unique_ptr<PeerLookup> lookup_;
};

TEST_F(PeerLookupTest, AnAnswerIsLearnedWithItsDialableObservedAddress) {
  const std::string p = peerText(), q = peerText();
  answer_->listeners = {
      {.peer = p,
       .addrs = {"/ip4/127.0.0.1/tcp/4101", "not an address"},
       .observed = "/ip4/192.168.1.20/tcp/4101"},
      {.peer = q, .addrs = {"/ip4/8.8.8.8/tcp/4101"}, .observed = "/ip4/8.8.8.8/tcp/4101"},
      {.peer = "not a peer id", .addrs = {"/ip4/9.9.9.9/tcp/1"}},
  };
  auto got = net_.run(lookup_->askWhere({p, q}));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].cmd, "where");
  EXPECT_EQ(asked_[0].peers, (std::vector<std::string>{p, q}));
  EXPECT_EQ(got.size(), 3u);  // as received, the invalid entry included
  // A private observed address is not added; a public one the entry holds is not added twice.
  EXPECT_EQ(addrsOf(p), std::vector<std::string>{"/ip4/127.0.0.1/tcp/4101"});
  EXPECT_EQ(addrsOf(q), std::vector<std::string>{"/ip4/8.8.8.8/tcp/4101"});
  // The hook sees the observed address as sent, even the private one that was not stored. The
  // entry with the invalid id never reaches it.
  EXPECT_EQ(seen_,
            (std::vector<std::string>{"/ip4/192.168.1.20/tcp/4101", "/ip4/8.8.8.8/tcp/4101"}));
}

TEST_F(PeerLookupTest, ARefusalOrAnEmptyListLearnsNothing) {
  const std::string p = peerText();
  answer_->ok = false;
  // The refusal carries a usable public entry, so an empty store shows that ok is checked before
  // anything is learned.
  answer_->listeners = {{.peer = p, .addrs = {"/ip4/8.8.8.8/tcp/1"}}};
  EXPECT_TRUE(net_.run(lookup_->askWhere({p})).empty());
  EXPECT_TRUE(addrsOf(p).empty());
  // Here the request itself fails, where the case above was a reply that said no. Both were sent,
  // hence two requests.
  answer_ = makeError(Errc::kClosed, std::string(kNoSignalYet));
  EXPECT_TRUE(net_.run(lookup_->askWhere({p})).empty());
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_TRUE(net_.run(lookup_->askWhere({})).empty());
  EXPECT_EQ(asked_.size(), 2u);  // an empty list sends nothing
}

TEST_F(PeerLookupTest, EnsureAddrsAsksOnlyAboutAPeerTheHostKnowsNothingOf) {
  auto other = net_.listening();
  const std::string id = other->id().toBase58();
  // The fake signal answers with the other host's real listen address, so the first look-up fills
  // the store and the second has nothing to ask.
  answer_->listeners = {{.peer = id, .addrs = {other->listenAddrs()[0].toString()}}};
  net_.run(lookup_->ensureAddrs(other->id()));
  EXPECT_EQ(asked_.size(), 1u);
  net_.run(lookup_->ensureAddrs(other->id()));  // addresses known now
  EXPECT_EQ(asked_.size(), 1u);

  // Connected but without a stored address: no request either.
  ASSERT_TRUE(net_.connect(host_, other));
  // With the store emptied, the open connection is the only thing left that can hold the request
  // back.
  host_->peerStore().clearAddrs(other->id());
  net_.run(lookup_->ensureAddrs(other->id()));
  EXPECT_EQ(asked_.size(), 1u);

  // Asking again tells whether the answer brought an address the host did not hold. A peer
  // the host never connected to: no identify exchange adds addresses beside the look-up.
  auto third = net_.listening();
  answer_->listeners.push_back(
      {.peer = third->id().toBase58(), .addrs = {third->listenAddrs()[0].toString()}});
  EXPECT_TRUE(net_.run(lookup_->lookAgain(third->id())));
  // The second answer repeats the same address, so nothing is new. It was still requested: one
  // from ensureAddrs plus two from lookAgain make three.
  EXPECT_FALSE(net_.run(lookup_->lookAgain(third->id())));
  EXPECT_EQ(asked_.size(), 3u);
}

TEST(DialableObserved, TakesOnlyPublicAddressesTheEntryDoesNotHold) {
  // The table has this address once as it stands, which is refused as a duplicate, and once with
  // port 2, which is taken.
  const std::vector<Multiaddr> own = {Multiaddr::parse("/ip4/1.2.3.4/tcp/1").value()};
  struct Case {
    std::string observed;
    bool taken;
  };
  // The refused rows cover blank text, text that does not parse, private and loopback IPs, the
  // duplicate, and names under non-public domains, including one two labels deep.
  const Case cases[] = {
      {"", false},
      {"  ", false},
      {"garbage", false},
      {"/ip4/10.1.2.3/tcp/1", false},
      {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/1.2.3.4/tcp/1", false},
      {"/ip4/1.2.3.4/tcp/2", true},
      {"/ip6/2001:4860::1/tcp/1", true},
      {"/dns4/relay.zarvane.net/tcp/1", true},
      {"/dns4/localhost/tcp/1", false},
      {"/dns4/a.b.localhost/tcp/1", false},
      {"/dns4/printer.local/tcp/1", false},
      {"/dns/router.home.arpa/tcp/1", false},
  };
  for (const auto& c : cases) {
    // The observed text is printed on a failure, to tell which row it was.
    EXPECT_EQ(dialableObserved(c.observed, own).has_value(), c.taken) << c.observed;
  }
}

}  // namespace
}  // namespace zv::presence
