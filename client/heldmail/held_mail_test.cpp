/*
 * Plays both ends of held mail in one process: each Machine is a full HeldMail whose clock, signal
 * and chat checks are plain fields that a test sets or reads. A deposit by alice ends up in her
 * `asked` list, and the tests carry the record from there to bob's collectChatMail by hand. Alice
 * must first have learned bob's published key, or the deposit fails before a record exists.
 * Records that a normal deposit would not produce are built by craft, which signs and seals them
 * directly.
 */
#include "client/heldmail/held_mail.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core/json/gojson.h"
#include "core/text/base64.h"
#include "libp2p/testing/runner.h"
#include "tests/support/files.h"

namespace zv::heldmail {
namespace {

using std::chrono::seconds;

// The clock stands still here, so times in lines and learned keys compare exactly and no entry
// ages during a test.
constexpr std::int64_t kNow = 1'700'000'000;

// One machine's side: its identity, the signal as the test wants it to answer, and the
// chat area's checks and filing.
class Machine : public HeldMail::Deps {
 public:
  // The identity is 32 copies of the seed byte, so one seed gives the same peer id in every run.
  // The seed also goes into both file names, which keeps machines that share a scratch folder from
  // loading each other's sealing key or keyring.
  Machine(std::uint8_t seed, const std::filesystem::path& dir)
      : key_(libp2p::PrivateKey::ed25519FromSeed(std::vector<std::uint8_t>(32, seed)).value()),
        mail(*this) {
    mail.start((dir / ("box-" + std::to_string(seed))).string(),
               (dir / ("ring-" + std::to_string(seed))).string());
  }

  std::string id() const { return libp2p::PeerId::fromPublicKey(key_.publicKey()).toBase58(); }
  libp2p::PeerId peerId() const { return libp2p::PeerId::fromPublicKey(key_.publicKey()); }

  WallTime now() const override { return WallTime(seconds(kNow)); }
  const libp2p::PrivateKey* identityKey() const override { return &key_; }
  std::string machineName() const override { return name; }
  // The request is noted before the answer is made, so `asked` also counts exchanges that the
  // test's signal then refuses.
  libp2p::Task<Result<wire::RegistryResp>> askSignal(wire::RegistryReq req) override {
    asked.push_back(req);
    co_return signal(req);
  }
  // A peer without an entry gets "", which means that it may send lines; a test blocks a peer by
  // giving it a reason.
  std::string chatRefusal(const std::string& peer) override {
    auto it = refusals.find(peer);
    return it == refusals.end() ? "" : it->second;
  }
  std::string userIdFor(const std::string& peer) const override {
    return users.count(peer) ? users.at(peer) : "";
  }
  // insert reports true only when the pair was not in the set yet. The set lives as long as the
  // machine, so a line filed by one collection is still recognised in the next.
  bool firstTime(const std::string& from, const std::string& id) override {
    return seen.insert(from + "/" + id).second;
  }
  void fileLine(const HeldLine& line) override { filed.push_back(line); }
  void afterFiling(int count) override { afterCounts.push_back(count); }
  void log(std::string_view line) override { logs.emplace_back(line); }

  std::string name = "desk";
  std::function<Result<wire::RegistryResp>(const wire::RegistryReq&)> signal =
      [](const wire::RegistryReq&) -> Result<wire::RegistryResp> {
    wire::RegistryResp r;
    r.ok = true;
    return r;
  };
  std::vector<wire::RegistryReq> asked;
  std::map<std::string, std::string> refusals, users;
  std::set<std::string> seen;
  std::vector<HeldLine> filed;
  std::vector<int> afterCounts;
  std::vector<std::string> logs;

 private:
  // Declared ahead of `mail` so that it is built first and destroyed last; `mail` reaches this key
  // through the pointer that identityKey() returns.
  libp2p::PrivateKey key_;

 public:
  HeldMail mail;
};

// Records outcomes without touching the line, so a test has to set `mailed` itself when it wants
// the outbox's later state.
struct Marks : MailMarks {
  void markMailed(const std::string& id) override { mailed.push_back(id); }
  void noteMailFailed(const std::string& id, const std::string& err) override {
    failed.emplace_back(id, err);
  }
  std::vector<std::string> mailed;
  std::vector<std::pair<std::string, std::string>> failed;
};

struct HeldMailTest : ::testing::Test {
  test::ScratchDir dir{"heldmail"};
  Machine alice{1, dir.path()}, bob{2, dir.path()};
  libp2p::test::Runner runner{1};

  // Stands in for a "list" or "where" reply: bob's registration fields go straight into alice's
  // keyring.
  void aliceKnowsBob() {
    auto p = bob.mail.registrationFields();
    alice.mail.learnKey(bob.id(), p.pub, p.sig);
  }
  // The recipient is bob whatever line.peer says; only the peer id passed here picks the key to
  // seal to.
  Status deposit(OutboxLine line) {
    return runner.run(alice.mail.depositChatMail(bob.peerId(), std::move(line)));
  }
  // The record alice left at the signal.
  wire::ChatMail held() const { return alice.asked.back().chatMail.value(); }
  // A body signed by `signer`, sealed to bob as a record.
  wire::ChatMail craft(const Machine& signer, MailBody body, std::string signedText = {}) {
    const auto* k = signer.identityKey();
    // Without a signedText the body's own binding is signed. Passing another body's binding gives
    // a real signature that does not cover this body. The signature is no part of the binding, so
    // it can be filled in afterwards.
    if (signedText.empty()) signedText = mailBinding(body);
    auto sig =
        k->sign({reinterpret_cast<const std::uint8_t*>(signedText.data()), signedText.size()});
    body.sig = text::toBase64(std::string(sig->begin(), sig->end()));
    // Sealing uses bob's real key whatever body.to says, so the box opens at bob and a faulty body
    // gets as far as the checks behind the seal.
    auto p = bob.mail.registrationFields();
    auto box = sealTo(bob.peerId(), p.pub, p.sig, json::Marshal(toJson(body)));
    return wire::ChatMail{
        .from = body.from, .to = body.to, .id = body.id, .at = body.at, .box = box.value()};
  }
};

// Follows one line from alice's deposit to bob's history, then hands the same record out again,
// both within one collection and in a later one.
TEST_F(HeldMailTest, ADepositedLineIsFiledOnceByItsRecipient) {
  aliceKnowsBob();
  ASSERT_TRUE(deposit({.peer = bob.id(), .id = "L1", .at = kNow - 5, .text = "hi bob"}));
  ASSERT_EQ(alice.asked.size(), 1u);
  const auto& req = alice.asked[0];
  EXPECT_EQ(req.cmd, "chatmail");
  EXPECT_EQ(held().from, alice.id());
  EXPECT_EQ(held().to, bob.id());
  EXPECT_EQ(held().id, "L1");
  EXPECT_EQ(held().at, kNow - 5);

  bob.users[alice.id()] = "alice-user";
  // The signal may hand a record out more than once.
  EXPECT_EQ(bob.mail.collectChatMail({held(), held()}), 1);
  ASSERT_EQ(bob.filed.size(), 1u);
  const HeldLine& line = bob.filed[0];
  EXPECT_EQ(line.conversation, "alice-user");
  EXPECT_EQ(line.from, alice.id());
  EXPECT_EQ(line.name, "desk");
  EXPECT_EQ(line.status, "incoming from desk");
  EXPECT_EQ(line.text, "hi bob");
  EXPECT_EQ(line.at, kNow - 5);
  // The hook runs once per collection with the total, not once per line or per record handed in.
  EXPECT_EQ(bob.afterCounts, std::vector<int>{1});
  EXPECT_EQ(bob.logs.back(), "[chat] 1 message(s) were waiting at the signal and have been filed");

  // Nothing new: no save, no attention, no count line.
  bob.logs.clear();
  // The pair of alice's id and "L1" is still in bob's `seen` set, so the record is dropped without
  // a log line.
  EXPECT_EQ(bob.mail.collectChatMail({held()}), 0);
  EXPECT_EQ(bob.afterCounts.size(), 1u);
  EXPECT_TRUE(bob.logs.empty());
}

// Two spaces trim to nothing, so the name falls back to the signed From. Bob also has no user id
// for alice, which makes her peer id the conversation as well.
TEST_F(HeldMailTest, ALineWithABlankNameIsShownUnderItsSendersId) {
  aliceKnowsBob();
  alice.name = "  ";
  ASSERT_TRUE(deposit({.peer = bob.id(), .id = "L2", .at = 0, .text = "x"}));
  EXPECT_EQ(bob.mail.collectChatMail({held()}), 1);
  EXPECT_EQ(bob.filed.back().name, alice.id());
  EXPECT_EQ(bob.filed.back().status, "incoming from " + alice.id());
  EXPECT_EQ(bob.filed.back().conversation, alice.id());  // no user id for alice
}

// Sends one line through three failures and then a success. `line.mailed` stays false throughout
// because Marks only records, so each call is a real new attempt.
TEST_F(HeldMailTest, DepositFailuresReachTheOutboxAndTheLog) {
  Marks marks;
  OutboxLine line{.peer = bob.id(), .id = "L1", .at = kNow, .text = "hi"};
  runner.run(alice.mail.mailLine(line, marks));  // bob's key is not known yet
  ASSERT_EQ(marks.failed.size(), 1u);
  EXPECT_EQ(marks.failed[0].second, kNoRecipientKey);
  EXPECT_EQ(alice.logs.back(), "[chat] could not leave a message for " +
                                   bob.id().substr(bob.id().size() - 10) +
                                   " at the signal: " + std::string(kNoRecipientKey));

  aliceKnowsBob();
  alice.signal = [](const wire::RegistryReq&) -> Result<wire::RegistryResp> {
    return makeError(Errc::kNotFound, "not connected to a signal");
  };
  runner.run(alice.mail.mailLine(line, marks));
  EXPECT_EQ(marks.failed.back().second, "not connected to a signal");

  alice.signal = [](const wire::RegistryReq&) -> Result<wire::RegistryResp> {
    wire::RegistryResp r;
    // The reply arrives but is not ok, so its err becomes the reason. Of the 300 bytes the outbox
    // gets the first 160 and "...", 163 in all.
    r.err = std::string(300, 'e');
    return r;
  };
  runner.run(alice.mail.mailLine(line, marks));
  EXPECT_EQ(marks.failed.back().second, std::string(160, 'e') + "...");
  EXPECT_TRUE(marks.mailed.empty());

  alice.signal = [](const wire::RegistryReq&) -> Result<wire::RegistryResp> {
    wire::RegistryResp r;
    r.ok = true;
    return r;
  };
  runner.run(alice.mail.mailLine(line, marks));
  EXPECT_EQ(marks.mailed, std::vector<std::string>{"L1"});
  EXPECT_NE(alice.logs.back().find("will be delivered when that machine comes back"),
            std::string::npos);

  // A line already left at the signal is not left again.
  line.mailed = true;
  // The count is taken just before the call, since the earlier attempts have already added
  // requests.
  const auto asked = alice.asked.size();
  runner.run(alice.mail.mailLine(line, marks));
  EXPECT_EQ(alice.asked.size(), asked);
}

// Each bad record is built to fail at a different check, and the good one comes last to show that
// earlier drops do not end the collection. The broken record and the one for carol share the good
// one's sender and id "ok", so its filing also shows that a rejected record does not use up its
// place in the duplicate filter.
TEST_F(HeldMailTest, RecordsThatFailACheckAreDroppedAndTheRestFiled) {
  Machine carol{3, dir.path()};
  const auto short10 = [](const std::string& id) { return id.substr(id.size() - 10); };
  MailBody good{.from = alice.id(), .to = bob.id(), .id = "ok", .at = kNow, .text = "fine"};
  auto toCarol = good;
  toCarol.to = carol.id();
  // Gets the id "t" but is signed below with the binding of `good`, whose id is "ok", so the
  // signature does not match the body.
  auto tampered = good;
  tampered.id = "t";
  auto noKey = good;
  // A "Qm" id is only a hash of the public key, so there is no key in it to check a signature
  // with.
  noKey.from = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  noKey.id = "k";
  auto fromCarol = good;
  // Carol signs this one correctly herself, so only the refusal set for her keeps it out.
  fromCarol.from = carol.id();
  fromCarol.id = "c";
  bob.refusals[carol.id()] = "that machine has not added you as a contact";
  auto broken = craft(alice, good);
  // Flipping one bit in the middle leaves either a character outside base64 or different sealed
  // bytes. Which one varies from run to run, so the expected log text stops before the reason.
  broken.box[broken.box.size() / 2] ^= 1;

  struct Case {
    wire::ChatMail record;
    std::string log;
  };
  const Case cases[] = {
      {broken, "[chat] a held message from " + short10(alice.id()) + " could not be opened: "},
      {craft(alice, toCarol), "[chat] a held message was addressed to " + short10(carol.id()) +
                                  ", not to this machine; dropped"},
      {craft(alice, tampered, mailBinding(good)), "[chat] a held message claiming to be from " +
                                                      short10(alice.id()) +
                                                      " is not signed by it; dropped"},
      {craft(alice, noKey), "[chat] a held message claims to be from " + short10(noKey.from) +
                                ", whose id carries no key; dropped"},
      {craft(carol, fromCarol), "[chat] a held message from " + short10(carol.id()) +
                                    " was not filed: that machine has not added you as a contact"},
  };
  std::vector<wire::ChatMail> records;
  for (const auto& c : cases) records.push_back(c.record);
  records.push_back(craft(alice, good));
  EXPECT_EQ(bob.mail.collectChatMail(records), 1);
  ASSERT_EQ(bob.filed.size(), 1u);
  EXPECT_EQ(bob.filed[0].id, "ok");
  // Matching by index relies on bob having logged nothing before the collection and on each
  // dropped record logging exactly one line. Only the expected prefix is compared.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_GT(bob.logs.size(), i);
    EXPECT_EQ(bob.logs[i].substr(0, cases[i].log.size()), cases[i].log) << i;
  }
}

TEST_F(HeldMailTest, RegistrationCarriesTheSignedKeyOnlyOnceReady) {
  auto p = bob.mail.registrationFields();
  // 32 key bytes make 11 base64 groups of 4 characters, padding included.
  EXPECT_EQ(p.pub.size(), 44u);
  // sealTo verifies the signature against bob's peer id before it seals, so success here proves
  // that the two published fields belong together.
  EXPECT_TRUE(sealTo(bob.peerId(), p.pub, p.sig, "x"));
  EXPECT_TRUE(bob.mail.boxKey().ready());
}

}  // namespace
}  // namespace zv::heldmail
