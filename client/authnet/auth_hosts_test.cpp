// The handshake and standing permissions between real hosts on loopback: a listener host with
// an allowlist, and dialer path hosts that prove one dialer identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client/approvals/approval_queues.h"
#include "client/authnet/auth_dialer.h"
#include "client/authnet/auth_streams.h"
#include "client/authnet/stream_json.h"
#include "libp2p/testing/hosts.h"
#include "tests/support/files.h"

namespace zv::authnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libp2p::HostPtr;
using libp2p::StreamPtr;
using libp2p::Task;

// Chat stands for the protected protocols and knock for the exempt ones: opening knock leaves the
// handshake counters at 0, while opening chat raises v2Runs_.
constexpr std::string_view kChatProto = "/halvik/chat/1.0.0";
constexpr std::string_view kKnockProto = "/halvik/knock/1.0.0";

// One listener and two path hosts that share a single dialer key. The listener's connections carry
// the path host's peer id, so the tests check UserIDForConn to see whether that id was tied to
// dialerId_. The stores are declared after net_ and would be destroyed before it, which is why
// TearDown has to close the hosts explicitly.
class AuthHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dialer identity is a key of its own, apart from the path hosts' ids, so a proven session
    // (dialerId_) and an unproven one (the path host's id) give different answers.
    dialerKey_ = *libp2p::PrivateKey::generateEd25519();
    dialerId_ = libp2p::PeerId::fromPublicKey(dialerKey_.publicKey()).toBase58();
    listener_ = net_.listening();
    direct_ = net_.listening();
    // An ordinary loopback host as well. Only the path name and the peer id set it apart from
    // direct_; no relayed connection is involved.
    relay_ = net_.listening();
  }
  // The hosts go before the stores their handlers use.
  void TearDown() override { net_.close(); }

  // The listener's allowlist (the given entries) and its handlers, counting each handshake.
  void startListener(std::string_view entries, bool v1 = true, bool v2 = true,
                     std::chrono::steady_clock::duration ownerWait = 60s) {
    // The temporary stream is closed at the end of this statement, so the whole allowlist is on
    // disk before the manager is given its path.
    std::ofstream(dir_ / "authorized-users.json") << entries;
    access::AuthManager::Options o;
    o.path = (dir_ / "authorized-users.json").string();
    o.clock = &clock_;  // one clock for both sides, so moving it keeps statements in time
    o.log = [](std::string_view) {};
    manager_ = std::make_unique<access::AuthManager>(std::move(o));
    queues_ = std::make_unique<approvals::ApprovalQueues>(
        approvals::ApprovalQueues::Options{nullptr, ownerWait, [](std::string_view) {}, {}});
    // The hook keeps a plain pointer to queues_, so it may only fire while the queues exist. It
    // lets a request that is still waiting go through once its user is authorised by some other
    // route.
    manager_->SetAuthorizedHook(
        [q = queues_.get()](const std::string& u, WallTime until) { q->releasePending(u, until); });
    access::AuthDecider::Deps d;
    d.manager = manager_.get();
    d.log = [](std::string_view) {};
    // Needed by the tests that start with an empty allowlist: a user who is not listed then
    // becomes a question in queues_, which ownerWait limits.
    d.ownerCanBeAsked = true;
    auto decider = std::make_shared<const access::AuthDecider>(std::move(d));
    if (v1) {
      listener_->setStreamHandler(
          std::string(access::kAuthProtocolV1), [this, decider](StreamPtr s) {
            // Counted when the stream arrives, before anything is read, so refused and broken
            // handshakes count too.
            ++v1Runs_;
            return handleAuthStream(std::move(s), decider, decisions_, queues_.get());
          });
    }
    if (v2) {
      // The handler gets the listener's own peer id, because a statement names the listener it was
      // made for and has to be checked against it.
      listener_->setStreamHandler(std::string(access::kAuthProtocolV2),
                                  [this, decider, self = listener_->id().toBase58()](StreamPtr s) {
                                    ++v2Runs_;
                                    return handleAuthStreamV2(std::move(s), decider, decisions_,
                                                              queues_.get(), self);
                                  });
    }
    // These handlers only close the stream; the tests ask whether opening it succeeds, and no data
    // is exchanged.
    for (auto p : {kChatProto, kKnockProto}) {
      listener_->setStreamHandler(std::string(p), [](StreamPtr s) -> Task<void> {
        s->close();
        co_return;
      });
    }
    access::PermitService::Deps pd;
    pd.manager = manager_.get();
    pd.facts = [] {
      access::OfferFacts f;
      f.filesOn = true;
      // Shell is the one feature reported as off, so a request for it can be answered without
      // asking the owner.
      f.featureEnabled = [](std::string_view c) { return c != "shell"; };
      return f;
    };
    pd.log = [](std::string_view) {};
    permits_ = std::make_shared<access::PermitService>(std::move(pd));
    permits_->setOwnerAsks(true);
    registerPermitHandler(*listener_, permits_, decisions_, queues_.get());
  }
  // For example, allowed("deny") lists the dialer with the grant {"chat":{"mode":"deny"}}: the
  // dialer still passes the handshake, but chat itself is denied.
  std::string allowed(std::string_view chatMode = "forever") {
    return R"([{"user_id":")" + dialerId_ + R"(","label":"tool","grants":{"chat":{"mode":")" +
           std::string(chatMode) + R"("}}}])";
  }

  // Callbacks not set here stay empty, and a test adds those it needs before it builds the dialer.
  // The log callback can run on a network thread, so logs_ is read and written under mu_.
  AuthDialer::Options dialerOptions() {
    AuthDialer::Options o;
    o.identity = dialerKey_;
    o.clock = &clock_;
    o.log = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    };
    o.hostname = "tool";
    return o;
  }

  // Connects the path host to the listener and then runs ensureAuthed, blocking until it ends. The
  // connection comes first because ensureAuthed is given a peer id but no addresses. The coroutine
  // takes what it needs as parameters, which live in its frame, whereas captures would live in the
  // lambda object; d is a reference and must outlive the call.
  Status ensure(AuthDialer& d, const HostPtr& path, std::string name) {
    auto listenerId = listener_->id();
    auto addrs = listener_->listenAddrs();
    return net_.run([](AuthDialer& d, HostPtr path, std::string name, libp2p::PeerId to,
                       std::vector<libp2p::Multiaddr> addrs) -> Task<Status> {
      // Limits the connecting only; the handshake has its own limit in the dialer's options.
      const auto deadline = libp2p::Clock::now() + 10s;
      auto c = co_await path->connect(to, addrs, deadline);
      if (!c) co_return std::move(c).error();
      auto ctx = Context::root()->child();
      AuthPath p{name, path};
      auto st = co_await d.ensureAuthed(ctx, p, to);
      co_return st;
    }(d, path, std::move(name), listenerId, addrs));
  }

  // Sends one request over direct_ and decodes the reply. Call ensure over direct_ first: no
  // address is passed here, and the handler turns away a connection that rejectConn does not
  // accept.
  Result<access::PermitResponse> permit(const access::PermitRequest& req) {
    auto to = listener_->id();
    return net_.run([](HostPtr path, libp2p::PeerId to,
                       std::string wire) -> Task<Result<access::PermitResponse>> {
      std::vector<std::string> protos(1, std::string(access::kPermitProtocol));
      libp2p::NewStreamOptions so;
      auto s = co_await path->newStream(to, std::move(protos), so);
      if (!s) co_return std::move(s).error();
      auto stream = *s;
      if (auto w = co_await writeText(*stream, std::move(wire)); !w) co_return std::move(w).error();
      auto text = co_await readJsonValue(*stream);
      stream->close();
      if (!text) co_return std::move(text).error();
      co_return access::decodePermitResponse(*text);
    }(direct_, to, access::encodePermitRequest(req)));
  }

  // Starts at the real time and then moves only through advance. Stream and connect deadlines use
  // libp2p::Clock instead, so jumping 720 s ahead ages the cache without timing out the network.
  zv::ManualClock clock_{std::chrono::system_clock::now()};
  BlockingPool decisions_{4};  // outlives the hosts' handlers
  libp2p::test::LoopbackHosts net_;
  zv::test::ScratchDir scratch_{"authhosts"};
  // Must stay below scratch_, since members are initialised in the order they are declared.
  const fs::path dir_ = scratch_.path();
  libp2p::PrivateKey dialerKey_;
  std::string dialerId_;
  HostPtr listener_, direct_, relay_;
  std::unique_ptr<access::AuthManager> manager_;
  std::unique_ptr<approvals::ApprovalQueues> queues_;
  std::shared_ptr<access::PermitService> permits_;
  // Atomic because the handlers count on network threads while the test thread reads.
  std::atomic<int> v1Runs_{0}, v2Runs_{0};
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// Counts the handshakes: two calls over direct make 1, the first call over relay makes 2, and
// direct after expiry makes 3.
TEST_F(AuthHosts, OneHandshakePerPathAndListenerUntilItsTwelveMinutesPass) {
  startListener(allowed());
  AuthDialer d(dialerOptions());
  ASSERT_TRUE(ensure(d, direct_, "direct"));
  ASSERT_TRUE(ensure(d, direct_, "direct"));
  EXPECT_EQ(v2Runs_, 1);
  EXPECT_EQ(v1Runs_, 0);
  EXPECT_EQ(manager_->UserIDForConn(direct_->id().toBase58()), dialerId_);
  EXPECT_TRUE(d.alreadyAuthed("direct", listener_->id()));

  ASSERT_TRUE(ensure(d, relay_, "relay"));  // another path proves again, under its own host
  EXPECT_EQ(v2Runs_, 2);
  EXPECT_EQ(manager_->UserIDForConn(relay_->id().toBase58()), dialerId_);

  // Exactly the lifetime of a success, so this also pins the boundary: an entry that is 720 s old
  // no longer counts.
  clock_.advance(720s);
  ASSERT_TRUE(ensure(d, direct_, "direct"));
  EXPECT_EQ(v2Runs_, 3);
}

TEST_F(AuthHosts, ARefusalIsRepeatedFromTheCacheForOneMinute) {
  // With an owner wait of 1 ms the unanswered request fails almost at once, which gives the
  // refusal this test needs.
  startListener("[]", true, true, 1ms);
  AuthDialer d(dialerOptions());
  auto first = ensure(d, direct_, "direct");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text,
            "not allowed to use this machine - paste a fresh invite, or ask its owner to approve "
            "you: not authorized");
  // The same text with v2Runs_ still at 1 shows that the second refusal came from the cache and
  // not from the listener.
  EXPECT_EQ(ensure(d, direct_, "direct").error().text, first.error().text);
  EXPECT_EQ(v2Runs_, 1);
  EXPECT_EQ(d.authCacheNote("direct", listener_->id()), "refused: " + first.error().text);
  // At exactly 60 s the refusal is gone, the note falls back to "no session", and the next call
  // runs a second handshake.
  clock_.advance(60s);
  EXPECT_EQ(d.authCacheNote("direct", listener_->id()), "no session");
  EXPECT_FALSE(ensure(d, direct_, "direct"));
  EXPECT_EQ(v2Runs_, 2);
}

TEST_F(AuthHosts, AStrangerWaitsForTheOwnerWhoLetsItIn) {
  startListener("[]");
  auto o = dialerOptions();
  // The default notice comes after 2.5 s; 1 ms makes it arrive while the test is still holding
  // back the owner's answer.
  o.waitingNotice = 1ms;
  AuthDialer d(std::move(o));
  std::atomic<int> waitingNotices{0};
  d.setAuthNotify([&](const std::string& event, const std::string&, const std::string&) {
    if (event == "waiting") ++waitingNotices;
  });
  // Runs on its own thread because ensure blocks until the owner answers. The loop below waits for
  // both the row and the notice: approving as soon as the row appears could finish the handshake
  // before the notice is sent, and the count of 1 at the end would fail.
  auto asked = std::async(std::launch::async, [&] { return ensure(d, direct_, "direct"); });
  // The owner is shown the request, and it stays while the dialer waits.
  while (queues_->pendingRows().empty() || waitingNotices == 0) std::this_thread::yield();
  const auto id = queues_->pendingRows()[0].id;
  EXPECT_TRUE(queues_->resolveApproval(id, {true, {}}));
  auto st = asked.get();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(manager_->UserIDForConn(direct_->id().toBase58()), dialerId_);
  EXPECT_TRUE(queues_->pendingRows().empty());
  EXPECT_EQ(waitingNotices, 1);
}

TEST_F(AuthHosts, ADialerThatGivesUpTakesItsRequestOffTheOwnersScreen) {
  startListener("[]");
  AuthDialer d(dialerOptions());
  // The test needs a context it can cancel from outside, so it repeats the steps of ensure, which
  // makes its own context and keeps it hidden.
  auto ctx = Context::root()->child();
  auto to = listener_->id();
  auto addrs = listener_->listenAddrs();
  auto asked = std::async(std::launch::async, [&] {
    return net_.run([](AuthDialer& d, HostPtr path, libp2p::PeerId to,
                       std::vector<libp2p::Multiaddr> addrs, ContextPtr ctx) -> Task<Status> {
      const auto deadline = libp2p::Clock::now() + 10s;
      auto c = co_await path->connect(to, addrs, deadline);
      if (!c) co_return std::move(c).error();
      AuthPath p{"direct", path};
      auto st = co_await d.ensureAuthed(ctx, p, to);
      co_return st;
    }(d, direct_, to, addrs, ctx));
  });
  while (queues_->pendingRows().empty()) std::this_thread::yield();
  // The cancel ends the dialer's stream, the listener's streamGone notices, and the owner's row is
  // withdrawn. The last part happens on the listener's side in its own time, so the test polls for
  // the empty queue after the dialer has already returned.
  ctx->cancel();
  auto st = asked.get();
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // cause that follows it open.
  EXPECT_EQ(st.error().text.rfind("stopped waiting for " + to.toBase58() + " to approve: ", 0), 0u)
      << st.error().text;
  while (!queues_->pendingRows().empty()) std::this_thread::yield();
  EXPECT_EQ(d.authCacheNote("direct", to), "no session");  // not cached: the next stream asks
}

TEST_F(AuthHosts, AnInviteIsOfferedUntilUsedAndARemovalIsRecordedOnce) {
  startListener("[]");
  auto issued = manager_->IssueInvite("mfrggzdfmztwq2lknnwg23tpobyxe43u", std::chrono::seconds(0),
                                      {{"chat", "forever"}}, "app", "", "");
  ASSERT_TRUE(issued);
  // The callbacks change these two without a lock. That works because the test reads them only
  // after ensure has returned.
  std::vector<std::string> removedBy;
  int persisted = 0;
  auto o = dialerOptions();
  // Returns true for the first removal only, as a store that already knows the listener would, so
  // the second report is not treated as new.
  o.noteRemoved = [&](const std::string& peer, const std::string&) {
    const bool fresh = removedBy.empty();
    removedBy.push_back(peer);
    return fresh;
  };
  o.persistPrefs = [&] { ++persisted; };
  AuthDialer d(std::move(o));
  // A code made for another machine is not shown to this one.
  d.setEnrolCode(issued->invite.key, direct_->id().toBase58());
  EXPECT_EQ(d.enrolCodeFor(listener_->id().toBase58()), "");
  // The code handed over, with blanks around it, is reduced to the bare invite key, as the next
  // check shows. It also replaces the code made for the other machine.
  d.setEnrolCode(" " + issued->code + "\n", listener_->id().toBase58());  // the code handed over
  EXPECT_EQ(d.enrolCode(), issued->invite.key);
  ASSERT_TRUE(ensure(d, direct_, "direct"));
  EXPECT_EQ(d.enrolCode(), "");  // redeemed: not offered again
  EXPECT_EQ(persisted, 1);

  // The session proven above is still cached as a success, so the removal shows only after the
  // clock moves 720 s. The used invite is set again to show that it does not let a removed device
  // back in.
  ASSERT_TRUE(manager_->RevokeUser(dialerId_));
  d.setEnrolCode(issued->invite.key, listener_->id().toBase58());
  clock_.advance(720s);
  auto st = ensure(d, direct_, "direct");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "not allowed to use this machine - paste a fresh invite, or ask its owner to approve "
            "you: the owner of that machine removed this device");
  // Lets the cached refusal lapse so that the listener is asked, and reports the removal, a second
  // time.
  clock_.advance(60s);
  EXPECT_FALSE(ensure(d, direct_, "direct"));
  ASSERT_EQ(removedBy.size(), 2u);
  // One save when the invite was redeemed plus one for the first removal makes 2; the second
  // removal reaches noteRemoved but saves nothing.
  EXPECT_EQ(persisted, 2);  // only the first removal is news
  std::lock_guard lock(mu_);
  EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                          [](const std::string& l) {
                            return l.find("has removed this device") != std::string::npos;
                          }),
            1);
}

TEST_F(AuthHosts, AClockTooFarOffIsRefusedWithoutFallingBackToTheChallenge) {
  startListener(allowed());
  auto o = dialerOptions();
  // Shifts only the time written into the statement. Both sides still read clock_, so the listener
  // sees a difference of 121 s however long the test takes.
  o.statementSkew = 121s;
  AuthDialer d(std::move(o));
  auto st = ensure(d, direct_, "direct");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("clock too far off"), std::string::npos) << st.error().text;
  EXPECT_EQ(v2Runs_, 1);
  // The challenge handler is registered here, so a count of 0 means the dialer did not try it
  // after the refusal.
  EXPECT_EQ(v1Runs_, 0);
  // For a connection without a session UserIDForConn gives back the connection's own peer id.
  EXPECT_EQ(manager_->UserIDForConn(direct_->id().toBase58()), direct_->id().toBase58());
}

TEST_F(AuthHosts, AListenerOfTheChallengeVersionOnlyGetsNoSignatureAndAClearRefusal) {
  startListener(allowed(), /*v1=*/true, /*v2=*/false);
  AuthDialer d(dialerOptions());
  auto st = ensure(d, direct_, "direct");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, listener_->id().toBase58() +
                                 " speaks only the older handshake, whose challenge does not name "
                                 "the machine asking; not proving this machine's identity to it "
                                 "(it needs an update)");
  // Nothing was signed: the listener never saw a proof and filed no session.
  EXPECT_EQ(manager_->UserIDForConn(direct_->id().toBase58()), direct_->id().toBase58());
  // This refusal is cached like one from the listener itself, so the note repeats it.
  EXPECT_EQ(d.authCacheNote("direct", listener_->id()), "refused: " + st.error().text);
}

// With neither handler registered the dialer gets no verdict. The failure is therefore not cached,
// and the next attempt asks the listener again.
TEST_F(AuthHosts, AListenerWithoutTheHandshakeGetsNoProtectedStream) {
  startListener(allowed(), false, false);
  AuthDialer d(dialerOptions());
  auto st = ensure(d, direct_, "direct");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "could not prove this machine's identity to " +
                                 listener_->id().toBase58() + " over the direct path");
  EXPECT_EQ(d.authCacheNote("direct", listener_->id()), "no session");  // nothing cached
}

TEST_F(AuthHosts, WithoutADialerKeyNothingIsOpenedUnproven) {
  startListener(allowed());
  auto o = dialerOptions();
  // dialerOptions sets a valid key, so it has to be taken out again here.
  o.identity.reset();
  o.identityError = "parse dialer identity: bad key";
  AuthDialer d(std::move(o));
  auto st = ensure(d, direct_, "direct");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "cannot prove this machine's identity to " +
                                 listener_->id().toBase58() +
                                 ": no dialer identity key (parse dialer identity: bad key)");
  // Both handlers are registered, so a sum of 0 shows that the dialer failed before it opened any
  // handshake stream.
  EXPECT_EQ(v2Runs_ + v1Runs_, 0);
}

TEST_F(AuthHosts, OnlyProtocolsOutsideTheExemptionsProveFirst) {
  startListener(allowed());
  AuthDialer d(dialerOptions());
  auto to = listener_->id();
  auto addrs = listener_->listenAddrs();
  // Same steps as ensure, but through openPathStream, which decides from the first protocol
  // whether to prove.
  auto open = [&](std::string_view proto) {
    return net_.run([](AuthDialer& d, HostPtr path, libp2p::PeerId to,
                       std::vector<libp2p::Multiaddr> addrs, std::string proto) -> Task<Status> {
      const auto deadline = libp2p::Clock::now() + 10s;
      auto c = co_await path->connect(to, addrs, deadline);
      if (!c) co_return std::move(c).error();
      std::vector<std::string> protos(1, proto);
      auto ctx = Context::root()->child();
      AuthPath p{"direct", path};
      auto s = co_await d.openPathStream(ctx, p, to, std::move(protos));
      if (!s) co_return std::move(s).error();
      (*s)->close();
      co_return Status{};
    }(d, direct_, to, addrs, std::string(proto)));
  };
  // Knock has to come first, while the cache is empty. After chat, a cached success would keep the
  // count unchanged even if knock did require a proof.
  ASSERT_TRUE(open(kKnockProto));
  EXPECT_EQ(v2Runs_, 0);
  ASSERT_TRUE(open(kChatProto));
  EXPECT_EQ(v2Runs_, 1);
}

TEST_F(AuthHosts, StandingPermissionsAreListedAndAskedForOverTheStream) {
  // Listed but denied chat: the handshake succeeds, and chat is left as something the dialer can
  // ask for.
  startListener(allowed("deny"));
  AuthDialer d(dialerOptions());
  ASSERT_TRUE(ensure(d, direct_, "direct"));

  auto list = permit({"list", "", ""});
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->caps.size(), 7u);
  EXPECT_EQ(list->caps.at("chat").canRequest, true);

  // Answered at once without a row for the owner, so this call can block the test thread.
  auto shell = permit({"request", "shell", ""});
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->message, "that machine does not offer this");

  // This one waits for the owner, so it runs on another thread while the test plays the owner.
  auto asked = std::async(std::launch::async, [&] { return permit({"request", "chat", "hi"}); });
  while (queues_->permitRows().empty()) std::this_thread::yield();
  auto rows = queues_->permitRows();
  EXPECT_EQ(rows[0].capability, "chat");
  EXPECT_EQ(rows[0].note, "hi");
  EXPECT_TRUE(queues_->resolvePermit(rows[0].id, true));
  auto granted = asked.get();
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->granted);
  // The approval was stored: the mode in the allowlist went from "deny" to "forever".
  EXPECT_EQ(manager_->UserGrant(dialerId_, "chat").mode, "forever");
}

}  // namespace
}  // namespace zv::authnet
