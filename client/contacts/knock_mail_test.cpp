/*
 * Exercises signing and verification as a pair: mail signed by one fixed key is checked as its
 * addressee at a fixed time, so no result depends on the clock. The cases cover the signed text,
 * the edges of the time window and edits made after signing.
 */
#include "client/contacts/knock_mail.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/peer_id.h"

namespace zv::contacts {
namespace {

constexpr std::int64_t kMailNow = 1'700'000'000;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kWeek = 7 * 24 * 3600;

// Equal seeds give equal keys, so peer ids stay the same from run to run; seeds 1, 2 and 3 serve
// as three peers.
libp2p::PrivateKey key(std::uint8_t seed) {
  return libp2p::PrivateKey::ed25519FromSeed(std::vector<std::uint8_t>(32, seed)).value();
}
std::string idOf(const libp2p::PrivateKey& k) {
  return libp2p::PeerId::fromPublicKey(k.publicKey()).toBase58();
}

// Members are initialised in declaration order, so me must stay below bob, from which it is built.
struct KnockMailTest : ::testing::Test {
  libp2p::PrivateKey alice = key(1), bob = key(2);
  std::string me = idOf(bob);
  wire::KnockMail mail(std::int64_t at, std::string code = "abcdefghi") {
    return signKnockMail(alice, idOf(alice), me, code, at, "desk", "Linux (amd64)").value();
  }
};

TEST_F(KnockMailTest, SignsAFixedTextWithTheCodeLowerCased) {
  EXPECT_EQ(knockMailSignedBytes("F", "T", " AbC ", 42), "halvik-knock|v1|F|T|abc|42");
  auto m = mail(kMailNow);
  EXPECT_EQ(m.from, idOf(alice));
  EXPECT_EQ(m.code, "abcdefghi");
  EXPECT_EQ(m.name, "desk");
  // A default-constructed key is empty, which ends signing before any record is built.
  EXPECT_FALSE(signKnockMail(libp2p::PrivateKey(), "F", "T", "c", 1, "", ""));
}

TEST_F(KnockMailTest, TheTimeWindowIsOneHourAheadToSevenDaysBackInclusive) {
  struct Case {
    std::int64_t at;
    bool ok;
  };
  const Case cases[] = {
      {kMailNow + kHour, true}, {kMailNow + kHour + 1, false},
      {kMailNow - kWeek, true}, {kMailNow - kWeek - 1, false},
      {kMailNow, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifyKnockMail(me, kMailNow, mail(c.at)), c.ok) << c.at - kMailNow;
}

TEST_F(KnockMailTest, TheSignatureCoversPeersCodeAndTimeButNotNameOrOs) {
  auto base = mail(kMailNow, "ABCDEFGHI");
  EXPECT_TRUE(verifyKnockMail(me, kMailNow, base));  // capitals sign and check as lower case

  // Each edit works on its own copy of the good mail, so one failure cannot hide another. The
  // changed code and the one-second shift pass every earlier test and are refused by the signature
  // alone.
  const std::function<void(wire::KnockMail&)> breaking[] = {
      [](auto& m) { m.code = "zzzzzzzzz"; },
      [](auto& m) { m.at += 1; },
      [&](auto& m) { m.from = idOf(bob); },
      [&](auto& m) { m.to = idOf(alice); },
      [](auto& m) { m.sig = ""; },
      [](auto& m) { m.pub = "%%"; },
      [](auto& m) { m.at = 0; },
  };
  for (std::size_t i = 0; i < std::size(breaking); ++i) {
    auto m = base;
    breaking[i](m);
    EXPECT_FALSE(verifyKnockMail(me, kMailNow, m)) << i;
  }
  auto renamed = base;
  renamed.name = "evil";
  renamed.os = "";
  EXPECT_TRUE(verifyKnockMail(me, kMailNow, renamed));

  // A key of another peer than "from" does not verify, even when it made the signature.
  auto carol = key(3);
  // Carol's signature is valid under the key she sends along, so only the comparison of that key
  // with Alice's id refuses this mail.
  auto forged = signKnockMail(carol, idOf(alice), me, "abcdefghi", kMailNow, "", "").value();
  EXPECT_FALSE(verifyKnockMail(me, kMailNow, forged));
  // Times at the edges of 64 bits do not overflow the window check.
  auto far = base;
  far.at = INT64_MIN;
  EXPECT_FALSE(verifyKnockMail(me, INT64_MAX, far));
}

}  // namespace
}  // namespace zv::contacts
