/*
 * Exercises sealing, opening and the two signed texts with throwaway keys. The fixture builds a
 * recipient whose box key is signed by its own identity, and the tests then spoil one input at a
 * time and compare the exact error text. The binding, time and JSON tests compare literal strings,
 * because both ends must build the same bytes for a signature to verify.
 */
#include "client/heldmail/seal.h"

#include <gtest/gtest.h>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/text/base64.h"

namespace zv::heldmail {
namespace {

// A seed of 32 equal bytes gives the same identity on each run, so different seed numbers stand
// for different people.
libp2p::PrivateKey identity(std::uint8_t seed) {
  std::vector<std::uint8_t> s(32, seed);
  return libp2p::PrivateKey::ed25519FromSeed(s).value();
}

libp2p::PeerId idOf(const libp2p::PrivateKey& k) {
  return libp2p::PeerId::fromPublicKey(k.publicKey());
}

std::string signText(const libp2p::PrivateKey& k, std::string_view text) {
  auto sig = k.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).value();
  return text::toBase64(std::string(sig.begin(), sig.end()));
}

// Members are initialized in declaration order: sig needs bob and pub, and pub needs bobBox, so
// they can't be reordered.
struct SealTest : ::testing::Test {
  libp2p::PrivateKey bob = identity(2);
  BoxKeyPair bobBox = BoxKeyPair::generate().value();
  std::string pub = bobBox.pubBase64();
  std::string sig = signText(bob, sealBinding(idOf(bob).toBase58(), pub));
};

TEST_F(SealTest, ASealedTextOpensOnlyWithTheRecipientsKey) {
  auto box = sealTo(idOf(bob), "  " + pub + "\n", sig, "hello");
  ASSERT_TRUE(box) << box.error().text;
  // Five bytes of "hello" plus 48 of box overhead (a 32-byte ephemeral key and a 16-byte tag) make
  // 53.
  EXPECT_EQ(text::fromBase64(*box)->size(), 5u + 48u);
  EXPECT_EQ(openSealed(bobBox, " " + *box + " ").valueOr("?"), "hello");

  auto other = BoxKeyPair::generate().value();
  auto wrong = openSealed(other, *box);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, kCannotOpen);
  EXPECT_FALSE(openSealed(bobBox, "not base64!"));
  // "AAAA" is valid base64 for three bytes, so it gets past decoding and fails at opening instead.
  EXPECT_EQ(openSealed(bobBox, "AAAA").error().text, kCannotOpen);  // shorter than a box
}

TEST_F(SealTest, RefusesKeysThatAreNotTheRecipientsOwn) {
  const auto carol = identity(3);
  const auto otherPub = BoxKeyPair::generate().value().pubBase64();
  // A SHA-256 peer id: the key is not inside it.
  const auto hashedId = libp2p::PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(hashedId);
  struct Case {
    const char* name;
    libp2p::PeerId peer;
    std::string pub, sig;
    std::string_view want;
  };
  // Each row changes one input of a call that would otherwise succeed, so the wanted text shows
  // which check refused it. The last row keeps a good key and signature text, leaving the peer id
  // as the only cause.
  const Case cases[] = {
      {"signed over another id", idOf(bob), pub,
       signText(bob, sealBinding(idOf(carol).toBase58(), pub)), kKeyNotTheirs},
      {"signed over another key", idOf(bob), pub,
       signText(bob, sealBinding(idOf(bob).toBase58(), otherPub)), kKeyNotTheirs},
      {"signed by another identity", idOf(bob), pub,
       signText(carol, sealBinding(idOf(bob).toBase58(), pub)), kKeyNotTheirs},
      {"key of 31 bytes", idOf(bob), text::toBase64(std::string(31, 'k')), sig, kNoUsableKey},
      {"key not base64", idOf(bob), "%%%", sig, kNoUsableKey},
      {"no signature", idOf(bob), pub, "", kKeyNotSigned},
      {"signature not base64", idOf(bob), pub, "!!", kKeyNotSigned},
      {"id without its key", *hashedId, pub, sig, kIdWithoutKey},
  };
  for (const auto& c : cases) {
    auto box = sealTo(c.peer, c.pub, c.sig, "x");
    ASSERT_FALSE(box) << c.name;
    EXPECT_EQ(box.error().text, c.want) << c.name;
  }
}

TEST(MailBinding, SignsTheTimeInUtcAndKeepsEmptyFields) {
  MailBody b{.from = "F", .to = "T", .id = "i", .at = 0, .text = "a|b", .sig = "ignored"};
  // The empty name still leaves its two separators, and the bar in the text is not escaped. The
  // value of sig does not appear, since the signature can't cover itself.
  EXPECT_EQ(mailBinding(b), "zarvane-mail|v1|F|T|i|1970-01-01T00:00:00Z||a|b");
  b.name = "pc";
  b.at = 1714564800;
  // 1714564800 is 19844 whole days plus 43200 seconds, hence noon.
  EXPECT_EQ(mailBinding(b), "zarvane-mail|v1|F|T|i|2024-05-01T12:00:00Z|pc|a|b");
}

TEST(UtcSeconds, WritesEverySixtyFourBitTimeWithoutOverflow) {
  struct Case {
    std::int64_t at;
    std::string_view want;
  };
  // The rows sit on edges: -1 must round down to the previous day, 2000 is a leap year although
  // divisible by 100, and year 10000 needs a fifth digit while year 1 is padded to four.
  const Case cases[] = {
      {-1, "1969-12-31T23:59:59Z"},           {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcSeconds(c.at), c.want) << c.at;
  EXPECT_FALSE(utcSeconds(INT64_MAX).empty());
  EXPECT_EQ(utcSeconds(INT64_MIN).front(), '-');
}

TEST(MailBody, LeavesOutAnEmptyNameAndReadsBackWhatItWrote) {
  MailBody b{.from = "F", .to = "T", .id = "i", .at = -5, .text = "<hi>", .sig = "s"};
  const std::string text = json::Marshal(toJson(b));
  EXPECT_EQ(text, R"({"from":"F","to":"T","id":"i","at":-5,"text":"\u003chi\u003e","sig":"s"})");
  MailBody back;
  ASSERT_TRUE(json::unmarshal(text, back));
  // Comparing bindings checks all the fields except sig in one step, including the absent name,
  // which must read back as empty.
  EXPECT_EQ(mailBinding(back), mailBinding(b));
}

}  // namespace
}  // namespace zv::heldmail
