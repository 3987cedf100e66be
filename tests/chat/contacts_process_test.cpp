// Two copies of the program, A and B, with the test signal: a stranger is admitted by its
// contact code (resolve, knock, accept) and may then chat; a line for a machine that is off is
// sealed and left at the signal and filed once when that machine registers again (and a
// damaged one is not filed); a knock at a machine that is off is left at the signal and
// waits for its owner.
#include "tests/chat/machine_test_util.h"

namespace zv::test {
namespace {

class ContactsProcessTest : public TwoMachinesTest {
 protected:
  ContactsProcessTest() : TwoMachinesTest("contacts-net") {}

  // The signal's state: its machines and the knocks and chat lines it holds.
  Json signalState() const {
    return get("http://" + net_.address("control") + "/state").value("signal", Json::object());
  }
  std::size_t held(std::string_view what) const {
    return signalState().value(what, Json::array()).size();
  }
  void setSwitches(const Json& patch) {
    auto r = http::fetch({.method = "POST",
                          .url = "http://" + net_.address("control") + "/switches",
                          .body = patch.dump(),
                          .timeout = 5s});
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text);
  }
  static std::string firstCode(const Machine& m) {
    const Json cards = m.call("/api/peers/cards").value("cards", Json::array());
    return cards.empty() ? std::string() : cards[0].value("code", "");
  }
  static Json incoming(const Machine& m) {
    return m.call("/api/peers/knocks").value("incoming", Json::array());
  }
};

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(ContactsProcessTest, AStrangerKnocksWithACodeAndMayChatOnceAccepted) {
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_NO_FATAL_FAILURE(a_->start());

  // B's first code was made at its first start; a labelled one is added, up to five.
  const Json minted = b_->call("/api/peers/cards?label=work", "POST");
  ASSERT_EQ(minted.value("cards", Json::array()).size(), 2u) << minted.dump();
  EXPECT_EQ(minted["cards"][1].value("label", ""), "work");
  const std::string code = minted["cards"][0].value("code", "");
  ASSERT_FALSE(code.empty());
  for (int i = 0; i < 3; ++i) b_->call("/api/peers/cards", "POST");
  const Json sixth = b_->call("/api/peers/cards", "POST");
  EXPECT_FALSE(sixth.value("error", "").empty()) << sixth.dump();
  EXPECT_EQ(b_->call("/api/peers/cards").value("cards", Json::array()).size(), 5u);

  EXPECT_EQ(a_->call("/api/peers/resolve?code=" + escaped(firstCode(*a_))).value("error", ""),
            "that is this machine's own code");

  // Pasted with its label and in capitals; B's owner has not answered yet.
  const Json knock = a_->call("/api/peers/knock?code=" + escaped("Code: " + upper(code)), "POST");
  ASSERT_EQ(knock.value("status", ""), "pending") << knock.dump() << a_->log();
  EXPECT_EQ(knock.value("peer", ""), b_->id());
  Json waiting = incoming(*b_);
  ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
  EXPECT_EQ(waiting[0].value("peer", ""), a_->id());

  // Once the owner accepts, A's lines are filed.
  const Json accepted = b_->call("/api/peers/knocks?do=accept&peer=" + a_->id());
  EXPECT_TRUE(accepted.value("incoming", Json::array()).empty()) << accepted.dump();
  ASSERT_EQ(a_->send(*b_, "thanks for adding me").value("sent", false), true);
  ASSERT_TRUE(eventually([&] { return countText(b_->lines(*a_), "thanks for adding me") == 1; }))
      << b_->lines(*a_).dump() << b_->log();
}

TEST_F(ContactsProcessTest, ALineForAMachineThatIsOffIsHeldAtTheSignalAndFiledOnce) {
  b_->allow({a_.get()});
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_NO_FATAL_FAILURE(a_->start());
  // The first line makes A look B up, which gives A the key B publishes.
  ASSERT_EQ(a_->send(*b_, "hi").value("sent", false), true);
  ASSERT_TRUE(eventually([&] { return countText(b_->lines(*a_), "hi") == 1; })) << a_->log();
  b_->stop();

  ASSERT_EQ(a_->send(*b_, "while you were away").value("sent", false), true);
  Json mine;
  ASSERT_TRUE(eventually(
      [&] {
        mine = a_->lines(*b_);
        const Json* line = lineWithText(mine, "while you were away");
        return line && line->value("state", "") == "mailed" && held("chat_mail") == 1;
      },
      40s))
      << mine.dump() << a_->log();

  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_TRUE(eventually([&] { return b_->saved("while you were away") == 1; }, 10s)) << b_->log();
  const Json theirs = b_->lines(*a_);
  const Json* line = lineWithText(theirs, "while you were away");
  ASSERT_NE(line, nullptr) << theirs.dump();
  EXPECT_EQ(line->value("via", ""), "held at the signal");
  EXPECT_EQ(countText(theirs, "while you were away"), 1);

  // A box damaged on its way out is logged and nothing is filed.
  b_->stop();
  ASSERT_EQ(a_->send(*b_, "damaged on the way").value("sent", false), true);
  ASSERT_TRUE(eventually([&] { return held("chat_mail") == 1; }, 40s)) << a_->log();
  ASSERT_NO_FATAL_FAILURE(setSwitches({{"corrupt_box", true}}));
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_TRUE(
      eventually([&] { return b_->log().find("could not be opened") != std::string::npos; }, 10s))
      << b_->log();
  EXPECT_EQ(countText(b_->lines(*a_), "damaged on the way"), 0);
}

TEST_F(ContactsProcessTest, AKnockAtAMachineThatIsOffIsLeftAtTheSignal) {
  ASSERT_NO_FATAL_FAILURE(b_->start());
  const std::string code = firstCode(*b_);
  ASSERT_FALSE(code.empty());
  b_->stop();
  ASSERT_NO_FATAL_FAILURE(a_->start());

  const Json knock = a_->call("/api/peers/knock?code=" + escaped(code), "POST");
  EXPECT_EQ(knock.value("status", ""), "waiting") << knock.dump();
  ASSERT_TRUE(eventually([&] { return held("mail") >= 1; }, 40s)) << a_->log();

  ASSERT_NO_FATAL_FAILURE(b_->start());
  Json waiting;
  ASSERT_TRUE(eventually([&] {
    waiting = incoming(*b_);
    return waiting.size() == 1;
  })) << b_->log();
  EXPECT_EQ(waiting[0].value("peer", ""), a_->id());
  const Json accepted = b_->call("/api/peers/knocks?do=accept&peer=" + a_->id());
  EXPECT_TRUE(accepted.value("incoming", Json::array()).empty()) << accepted.dump();
  ASSERT_EQ(a_->send(*b_, "hello from the knock").value("sent", false), true);
  ASSERT_TRUE(
      eventually([&] { return countText(b_->lines(*a_), "hello from the knock") == 1; }, 20s))
      << b_->log();
}

}  // namespace
}  // namespace zv::test
