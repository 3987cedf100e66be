/*
 * Runs two machines on loopback hosts against one signal double and one hand-moved clock, all in a
 * single process. Both are registered first, so that the signal can turn a code into a peer with
 * addresses. A knock then travels either live over a stream or as signed copies left at the
 * signal, which come back with the next registration and are filed from its reply. Coroutines are
 * run to completion through the fixture, and the route answers are compared as plain JSON values
 * without an HTTP server.
 */
#include "client/contacts/contacts.h"

// GCC 12 reports -Wmismatched-new-delete for some coroutine frames here: it pairs Asio's frame
// deallocation with an aligned_alloc it inlined from elsewhere. The frames are allocated and
// freed by Asio's own matching pair (the tests run this code under the allocator's checks).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "client/contacts/contact_answers.h"
#include "client/contacts/knock_mail.h"
#include "client/contacts/knock_wire.h"
#include "core/json/gojson.h"
#include "libp2p/testing/hosts.h"
#include "tests/doubles/registry.h"
#include "tests/support/files.h"

namespace zv::contacts {
namespace {

using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;
constexpr std::int64_t kT0 = 1'700'000'000;

// One machine: a listener host on loopback with the knock handler, the signal double as its
// signal, and the allowlist reduced to a set of peers that may chat.
class Machine : public Contacts::Deps {
 public:
  // The two files start with the machine's name, so both machines can share one directory. start()
  // comes first because registerNow() and code() read the cards it sets up.
  Machine(libp2p::test::LoopbackHosts& net, doubles::Registry& signal,
          std::atomic<std::int64_t>& clock, const std::filesystem::path& dir, std::string name)
      : host(net.listening()),
        signal_(signal),
        clock_(clock),
        name_(std::move(name)),
        contacts(*this) {
    contacts.start((dir / (name_ + "-cards.json")).string(),
                   (dir / (name_ + "-outbox.json")).string());
    host->setStreamHandler(
        std::string(kKnockProtocol),
        [this](libp2p::StreamPtr s) { return contacts.handleKnockStream(std::move(s)); },
        {.allowLimited = true});
  }

  std::string id() const { return host->id().toBase58(); }
  // Registers with the signal and hands the reply to the contacts area.
  wire::RegistryResp registerNow() {
    // Goes straight to the signal, so the offline flag has no effect here. The reply is returned
    // after the contacts area has dealt with it, which lets a test count the mail in it and hand
    // the same mail in again.
    wire::RegistryReq req;
    req.cmd = "register";
    req.hostname = name_;
    for (const auto& a : host->listenAddrs()) req.addrs.push_back(a.toString());
    req.cards = contacts.registrationCards();
    auto resp = signal_.handle(req, caller()).resp;
    contacts.onRegisterReply(resp);
    return resp;
  }
  std::string code() const { return contacts.cards()->codes().front(); }

  Time now() const override { return Time(seconds(clock_.load())); }
  const libp2p::PrivateKey* identityKey() const override { return &host->identity(); }
  std::string machineName() const override { return name_; }
  std::string osLabel() const override { return "Linux (amd64)"; }
  std::string accountEmail() const override { return ""; }
  bool accessControl() const override { return true; }
  bool mayChat(const std::string& peer) const override {
    std::lock_guard lock(mu_);
    return chat_.contains(peer);
  }
  // The set keeps a peer once, while grants_ gets a line per call, for example "ID|bob|owner".
  // That lets a test see who gave a permission, and in which order.
  void allowChat(const std::string& peer, const std::string& label, bool byOwner) override {
    std::lock_guard lock(mu_);
    chat_.insert(peer);
    grants_.push_back(peer + "|" + label + "|" + (byOwner ? "owner" : "peer"));
  }
  libp2p::Task<Result<wire::RegistryResp>> askSignal(wire::RegistryReq req) override {
    if (offline) co_return makeError(Errc::kNotFound, "not connected to a signal");
    co_return signal_.handle(req, caller()).resp;
  }
  void learnAddrs(const libp2p::PeerId& peer, const std::vector<libp2p::Multiaddr>& addrs,
                  std::chrono::seconds ttl) override {
    host->peerStore().addAddrs(peer, addrs, ttl);
  }
  libp2p::Task<Result<libp2p::StreamPtr>> openKnockStream(
      libp2p::PeerId peer, libp2p::Clock::time_point deadline) override {
    std::vector<std::string> protocols{std::string(kKnockProtocol)};
    libp2p::NewStreamOptions opts{.deadline = deadline, .allowLimited = true};
    co_return co_await host->newStream(peer, std::move(protocols), opts);
  }
  void requestUIRefresh() override { ++refreshes; }
  void publishCodes() override { ++publishes; }
  void log(std::string_view line) override {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
  }

  std::vector<std::string> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> grants() const {
    std::lock_guard lock(mu_);
    return grants_;
  }
  // Takes no lock itself: logs() locks mu_ and returns a copy, and locking the same std::mutex
  // twice on one thread is undefined.
  bool logged(std::string_view part) const {
    for (const auto& l : logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  libp2p::HostPtr host;
  bool offline = false;
  std::atomic<int> refreshes{0};
  std::atomic<int> publishes{0};

 private:
  doubles::Caller caller() const { return {id(), "", now()}; }

  doubles::Registry& signal_;
  std::atomic<std::int64_t>& clock_;
  const std::string name_;
  mutable std::mutex mu_;
  std::set<std::string> chat_;       // guarded by mu_
  std::vector<std::string> grants_;  // guarded by mu_
  std::vector<std::string> logs_;    // guarded by mu_

 public:
  // Declared last so that it is built after the members its calls back into this object use, and
  // destroyed before them.
  Contacts contacts;
};

// The machines keep references to the signal and the clock, so these are declared before them and
// outlive them.
struct ContactsTest : ::testing::Test {
  libp2p::test::LoopbackHosts net;
  doubles::Registry signal{doubles::RegistryOptions{}};
  std::atomic<std::int64_t> clock{kT0};
  test::ScratchDir dir{"contacts"};
  Machine alice{net, signal, clock, dir.path(), "alice"};
  Machine bob{net, signal, clock, dir.path(), "bob"};

  void SetUp() override {
    alice.registerNow();
    bob.registerNow();
  }
  KnockOutcome knock(Machine& from, std::string code) {
    return net.run(from.contacts.knockWith(std::move(code)));
  }
  json::Json answer(libp2p::Task<json::Json> t) { return net.run(std::move(t)); }
  // Runs one round of the outbox by hand, so the test chooses the clock time at which it happens.
  void pass(Machine& m) { net.run(m.contacts.runOutboxPass()); }
};

TEST_F(ContactsTest, AKnockWaitsForTheOwnerAndAcceptingLetsTheKnockerChat) {
  // The code is typed in capitals with a hyphen after the fourth character, so "abcdefghi" would
  // become "ABCD-EFGHI", and it still has to reach bob.
  std::string typed = bob.code();
  for (auto& c : typed) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto out = knock(alice, typed.substr(0, 4) + "-" + typed.substr(4));
  // err is true on success, and the text after << is evaluated only if the assertion fails, so
  // error() is not read on a good outcome.
  ASSERT_TRUE(out.err) << out.err.error().text;
  EXPECT_EQ(out.peer, bob.id());
  EXPECT_EQ(out.status, "pending");
  EXPECT_EQ(out.name, "bob");
  // Alice allowed bob to chat with her before knocking, as the owner's own action.
  EXPECT_EQ(alice.grants().front(), bob.id() + "|bob|owner");

  const auto waiting = bob.contacts.knocks().list();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].peer, alice.id());
  EXPECT_EQ(waiting[0].name, "alice");
  EXPECT_EQ(waiting[0].os, "Linux (amd64)");
  EXPECT_EQ(waiting[0].code, bob.code());
  EXPECT_FALSE(waiting[0].unverifiedName);
  EXPECT_FALSE(bob.logged(bob.code().substr(0, 6)));  // the code never shows in the log

  // Spaces around the peer and the action, and capitals in the action, must not matter. Accepting
  // takes the entry off the list, which is why the same request made again below gets an error.
  auto list = knocksAnswer(bob.contacts, " " + alice.id(), " Accept ");
  EXPECT_TRUE(list["incoming"].empty());
  EXPECT_TRUE(bob.mayChat(alice.id()));
  EXPECT_EQ(knocksAnswer(bob.contacts, alice.id(), "accept")["error"], kNoLongerWaiting);

  // Knocking again now finds the door open.
  clock += 5;
  EXPECT_EQ(knock(alice, bob.code()).status, "accepted");
  EXPECT_TRUE(bob.contacts.knocks().list().empty());
}

TEST_F(ContactsTest, TheRoutesAnswerAsTheWebApplicationExpects) {
  auto pending = answer(knockAnswer(alice.contacts, "Code: " + bob.code()));
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["claimed_name"], "bob");
  EXPECT_FALSE(pending.contains("note"));
  auto knocks = buildZvKnocks(alice.contacts);
  ASSERT_EQ(knocks["outgoing"].size(), 1u);
  EXPECT_EQ(knocks["outgoing"][0]["peer"], bob.id());
  EXPECT_FALSE(knocks["outgoing"][0].contains("last_err"));
  EXPECT_TRUE(alice.logged("[input] contact code: using the code …"));

  // A code nobody holds: the signal does not know it, nothing is queued.
  auto unknown = answer(knockAnswer(alice.contacts, "zzzzzzzzz"));
  EXPECT_EQ(unknown["error"], kNoMachineAtCode);
  // A label with nothing after it counts as an empty code. Comparing the whole object also proves
  // that no other field comes back.
  EXPECT_EQ(answer(knockAnswer(alice.contacts, " Code: ")),
            json::Json::parse(R"({"error":"type a contact code first"})"));
  EXPECT_EQ(answer(resolveAnswer(alice.contacts, alice.code()))["error"], kOwnCode);
  auto resolved = answer(resolveAnswer(alice.contacts, bob.code()));
  EXPECT_EQ(resolved["peer"], bob.id());
  EXPECT_EQ(resolved["claimed_name"], "bob");

  EXPECT_EQ(knocksAnswer(alice.contacts, bob.id(), "cancel")["outgoing"].size(), 0u);
  EXPECT_EQ(knocksAnswer(alice.contacts, "nobody", "cancel")["outgoing"].size(), 0u);
}

TEST_F(ContactsTest, ARefusalIsFinalAndNeverQueued) {
  // Bob's code changed: the signal still names bob for the old code, bob refuses it.
  const std::string old = bob.code();
  ASSERT_TRUE(bob.contacts.cards()->mint("", "", kT0));
  ASSERT_TRUE(bob.contacts.cards()->revoke(old));
  auto refused = answer(knockAnswer(alice.contacts, old));
  EXPECT_EQ(refused["status"], "refused");
  EXPECT_EQ(refused["note"], kNoSuchCode);
  EXPECT_TRUE(alice.contacts.outbox().list().empty());
  EXPECT_TRUE(bob.logged("used a contact code this machine does not have"));

  // An outbox request that meets a refusal is withdrawn, not mailed.
  alice.contacts.outbox().add(bob.id(), "bob", old, "", kT0);
  pass(alice);
  EXPECT_TRUE(alice.contacts.outbox().list().empty());
  EXPECT_TRUE(alice.logged("refused the request: no such contact code"));
  // Registering would hand over a copy left for bob, so empty mail shows that the refused request
  // was not left at the signal.
  EXPECT_TRUE(bob.registerNow().mail.empty());
}

TEST_F(ContactsTest, AKnockAtAMachineThatIsOffIsMailedAndFiledOnceWhenItComesBack) {
  const std::string code = bob.code();
  // Only the host is closed. The signal keeps bob's registration, so the code still resolves and
  // it is the connection that fails.
  bob.host->close();
  auto waiting = answer(knockAnswer(alice.contacts, code));
  EXPECT_EQ(waiting["status"], "waiting");
  EXPECT_FALSE(waiting["note"].get<std::string>().empty());
  ASSERT_EQ(alice.contacts.outbox().list().size(), 1u);

  pass(alice);  // fails again, records the error and leaves a signed copy at the signal
  EXPECT_FALSE(alice.contacts.outbox().list()[0].lastErr.empty());
  clock += 10;
  pass(alice);  // not due yet: nothing more at the signal
  clock += 30;
  pass(alice);  // a second copy

  auto reply = bob.registerNow();
  // The passes ran at 0, 10 and 40 seconds after kT0. Two copies mean that the one at 10 seconds
  // left nothing.
  ASSERT_EQ(reply.mail.size(), 2u);
  const auto knocks = bob.contacts.knocks().list();
  // Both copies come from the same peer and become one entry, so the log speaks of 1 request
  // rather than 2.
  ASSERT_EQ(knocks.size(), 1u);
  EXPECT_EQ(knocks[0].peer, alice.id());
  EXPECT_EQ(knocks[0].name, "alice");
  EXPECT_TRUE(knocks[0].unverifiedName);
  EXPECT_EQ(toJson(knocks[0])["unverified_name"], true);
  EXPECT_TRUE(bob.logged("[knock] 1 request(s) had been left while this machine was away"));

  // The same copies handed out again add nothing.
  clock += 60;
  EXPECT_EQ(bob.contacts.fileMailedKnocks(reply.mail), 0);
  EXPECT_EQ(bob.contacts.knocks().list().size(), 1u);
  EXPECT_TRUE(bob.contacts.acceptKnock(alice.id()));
  EXPECT_TRUE(bob.mayChat(alice.id()));
}

TEST_F(ContactsTest, MailedKnocksThatDoNotHoldAreNotFiled) {
  const auto* key = alice.identityKey();
  // Signs with alice's key, so a letter is sound unless the test spoils it through its address,
  // code or time.
  auto signedFor = [&](std::string to, std::string code, std::int64_t at) {
    return signKnockMail(*key, alice.id(), to, code, at, "alice", "").value();
  };
  // Each entry is wrong in one way. The first gets bob's address only after signing, so it no
  // longer matches its signature. The second is dated 8 * 24 * 3600 = 691,200 seconds, or eight
  // days, before the clock.
  std::vector<wire::KnockMail> mail = {
      signedFor(alice.id(), bob.code(), kT0),                // addressed to another machine
      signedFor(bob.id(), bob.code(), kT0 - 8 * 24 * 3600),  // too old
      signedFor(bob.id(), "notmycode", kT0),                 // a code bob does not have
  };
  mail[0].to = bob.id();  // claims bob, signed for alice
  EXPECT_EQ(bob.contacts.fileMailedKnocks(mail), 0);
  int discarded = 0;
  for (const auto& l : bob.logs()) {
    discarded +=
        l.rfind("[knock] discarded a mailed request that did not verify (claims to be from \"",
                0) == 0;
  }
  // None of the three was filed, yet two produced this message, so the remaining one is turned
  // away without it.
  EXPECT_EQ(discarded, 2);

  // A machine that may already chat is not asked about again.
  bob.allowChat(alice.id(), "alice", true);
  // This letter is correctly signed, fresh and carries a code bob has, so the permission just
  // granted is the reason left to skip it.
  EXPECT_EQ(bob.contacts.fileMailedKnocks({signedFor(bob.id(), bob.code(), kT0)}), 0);
}

TEST_F(ContactsTest, MailingAKnockNeedsTheSignal) {
  alice.offline = true;
  auto st = net.run(alice.contacts.mailKnock(bob.host->id(), bob.code()));
  EXPECT_EQ(st.error().text, kNoSignal);
  auto r = net.run(alice.contacts.resolveCardCode(bob.code()));
  EXPECT_EQ(r.error().text, kNoSignalYet);
}

TEST_F(ContactsTest, TheCodeListingFollowsItsStore) {
  auto a = cardsAnswer(alice.contacts, "GET", "", "");
  EXPECT_EQ(alice.publishes, 0);
  EXPECT_EQ(a["max"], 5);
  EXPECT_EQ(a["enabled"], true);
  ASSERT_EQ(a["cards"].size(), 1u);
  // One code exists from the start, so four more reach the maximum of 5 and the next mint is
  // refused.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(cardsAnswer(alice.contacts, "POST", "", "work").contains("error"));
  EXPECT_EQ(cardsAnswer(alice.contacts, "POST", "", "")["error"], kTooManyCards);
  EXPECT_EQ(cardsAnswer(alice.contacts, "DELETE", "", "")["error"], kNoSuchCode);
  // Four new codes are published at once; a refused mint or retire publishes nothing.
  EXPECT_EQ(alice.publishes, 4);
  const std::string first = alice.code();
  // With a code given, POST renames that card instead of minting one. The label is trimmed, and
  // nothing is published because the codes themselves are unchanged.
  auto relabelled = cardsAnswer(alice.contacts, "POST", first, " home ");
  EXPECT_EQ(relabelled["cards"][0]["label"], "home");
  EXPECT_EQ(alice.publishes, 4);
  EXPECT_EQ(cardsAnswer(alice.contacts, "DELETE", first, "")["cards"].size(), 4u);
  EXPECT_EQ(alice.publishes, 5);
  EXPECT_TRUE(alice.logged("[card] minted a contact code (5 of 5 live)"));
  EXPECT_TRUE(alice.logged("[card] retired a contact code"));

  // A second contacts area on alice's own Deps, so its log lines end up among hers.
  Contacts bare(alice);
  // start() takes errors in place of the two paths, which switches codes off: a POST then gives an
  // empty list and enabled false rather than an error.
  bare.start(makeError(Errc::kNotFound, "no home"), makeError(Errc::kNotFound, "no home"));
  EXPECT_EQ(cardsAnswer(bare, "POST", "", ""),
            json::Json::parse(R"({"cards":[],"max":5,"enabled":false})"));
  EXPECT_TRUE(alice.logged("[card] no state directory, so contact codes cannot be kept: no home"));
  wire::KnockReq req{.code = first};
  EXPECT_EQ(bare.answerKnock(bob.id(), req).err, kNoSuchCode);
}

}  // namespace
}  // namespace zv::contacts
