/*
 * Covers the signed statement, the JSON form of the records, the version 1 nonce proof, the value
 * splitter and the list of protocols exempt from authorisation. The statement tests share a
 * fixture that signs with one key, addresses a second and names a third as the connection's peer,
 * then verifies at a fixed time. Changes are made after signing, so each case shows which check
 * catches them.
 */
#include "client/access/auth_records.h"

#include <gtest/gtest.h>

#include "client/access/auth_handshake_dialer.h"
#include "client/access/auth_proof.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::access {
namespace {

using std::chrono::seconds;
using Sys = std::chrono::system_clock;

// A fixed whole second, so offsets of 120 and 121 land exactly on either side of the limit
// whatever the real time is.
const Sys::time_point kNow = Sys::time_point(seconds(1'800'000'000));

// The same byte gives the same key on each call, and the tests use different bytes for different
// identities.
libp2p::PrivateKey keyFromSeed(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return *libp2p::PrivateKey::ed25519FromSeed(seed);
}
std::string idOf(const libp2p::PrivateKey& k) {
  return libp2p::PeerId::fromPublicKey(k.publicKey()).toBase58();
}

class AssertCheck : public ::testing::Test {
 protected:
  // The signer is not the connection's peer here, so acceptance shows that the two ids need not
  // match.
  libp2p::PrivateKey dialer_ = keyFromSeed(1);
  std::string listener_ = idOf(keyFromSeed(2));
  std::string conn_ = idOf(keyFromSeed(3));

  AuthAssert make(Sys::time_point at) { return *signAuthAssert(dialer_, listener_, conn_, at, {}); }
  // Success includes the user id, so a wrong id fails the comparison just as a wrong error text
  // does.
  std::string verdict(const AuthAssert& a, std::string_view self, std::string_view remote) {
    auto r = verifyAuthAssert(self, remote, kNow, a);
    return r ? "ok " + r->userId : r.error().text;
  }
};

TEST_F(AssertCheck, AcceptsStatementsWithinTwoMinutesEitherWayAndRefusesOneSecondMore) {
  struct Case {
    int offset;
    bool ok;
  };
  for (auto c :
       {Case{0, true}, Case{120, true}, Case{-120, true}, Case{121, false}, Case{-121, false}}) {
    auto v = verdict(make(kNow + seconds(c.offset)), listener_, conn_);
    EXPECT_EQ(v, c.ok ? "ok " + idOf(dialer_) : std::string(kClockOffText)) << c.offset;
  }
}

TEST_F(AssertCheck, ChecksRunInTheirOrderAndNameTheFirstFault) {
  auto good = make(kNow);
  // Works on a copy and does not sign again, so the signature still belongs to the unchanged
  // statement.
  auto tampered = [&](auto change) {
    AuthAssert a = good;
    change(a);
    return a;
  };
  struct Case {
    AuthAssert a;
    std::string_view self;
    std::string_view remote;
    std::string_view want;
  };
  const std::string other = idOf(keyFromSeed(9));
  // The row that adds one second to at stays well inside the clock limit, so only the changed
  // signed text can refuse it.
  const Case cases[] = {
      // Another machine is named before the clock or the signature are looked at.
      {tampered([](AuthAssert& a) {
         a.at = 0;
         a.sig = "!";
       }),
       other, conn_, kOtherMachineText},
      {tampered([](AuthAssert& a) { a.at = 0; }), listener_, other, kOtherConnText},
      {tampered([](AuthAssert& a) { a.pubkey = "not base64"; }), listener_, conn_,
       "unreadable public key"},
      {tampered([](AuthAssert& a) { a.pubkey = toBase64("garbage"); }), listener_, conn_,
       "unreadable public key"},
      {tampered([](AuthAssert& a) { a.sig = "%%%"; }), listener_, conn_, "unreadable signature"},
      {tampered([](AuthAssert& a) { a.at += 1; }), listener_, conn_, kInvalidProofText},
      {tampered([&](AuthAssert& a) {
         // A well-formed key that did not sign: it passes the key check and fails only at the
         // signature.
         a.pubkey = toBase64(libp2p::asString(keyFromSeed(7).publicKey().marshal()));
       }),
       listener_, conn_, kInvalidProofText},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.a, c.self, c.remote), c.want);
}

TEST(AuthRecords, SignedTextSeparatesFieldsWithZeroBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes; a plain C string would end at the first one.
  EXPECT_EQ(signedAssertText("T", "C", -5), "halvik-auth-v2\0T\0C\0-5"s);
  // The last "0" is joined separately because "\00" in one literal would be read as a single zero
  // byte.
  EXPECT_EQ(signedAssertText("T", "C", 0), "halvik-auth-v2\0T\0C\0"s + "0");
}

TEST(AuthRecords, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  AuthResult r;
  EXPECT_EQ(encodeResult(r), "{\"ok\":false}\n");
  // The empty err between user_id and code must vanish without disturbing the order of the rest.
  r = {true, "u", "", "invited", 42};
  EXPECT_EQ(encodeResult(r),
            "{\"ok\":true,\"user_id\":\"u\",\"code\":\"invited\",\"expires_at\":42}\n");
  // at is 0 and still written, while the empty extras are dropped and only the true flag remains.
  AuthAssert a{"k", "s", "t", "c", 0, {"", "", "", true}};
  EXPECT_EQ(encodeAssert(a),
            "{\"pubkey\":\"k\",\"sig\":\"s\",\"target\":\"t\",\"conn\":\"c\",\"at\":0,"
            "\"want_email_code\":true}\n");
  auto back = decodeAssert(encodeAssert(a));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->extras.wantEmailCode);
  EXPECT_EQ(decodeResult(encodeResult(r)).value(), r);
}

TEST(AuthRecords, RefusesRecordsOfTheWrongShape) {
  // The first parses but is no object, the next two hold a known key with the wrong type, and the
  // last two are not complete JSON.
  for (std::string_view bad : {"[]", "{\"ok\":\"yes\"}", "{\"expires_at\":1.5}", "nul", "{"}) {
    EXPECT_FALSE(decodeResult(bad)) << bad;
  }
  // Digits inside a string are not converted to a number.
  EXPECT_FALSE(decodeAssert("{\"at\":\"12\"}"));
}

TEST(AuthRecords, ProofOverTheNonceTextInsteadOfItsBytesDoesNotVerify) {
  auto key = keyFromSeed(4);
  const std::string nonceBytes(32, '\x7f');
  const std::string nonceText = toBase64(nonceBytes);
  auto proof = signAuthProof(key, nonceText, {});
  ASSERT_TRUE(proof);
  // A genuine signature by the right key, but over the 44 characters of base64 instead of the 32
  // bytes they stand for.
  auto wrongSig = key.sign(libp2p::asBytes(nonceText));
  ASSERT_TRUE(wrongSig);
  EXPECT_TRUE(verifyAuthProof(nonceBytes, proof->pubkey, proof->sig).ok);
  EXPECT_FALSE(
      verifyAuthProof(nonceBytes, proof->pubkey, toBase64(libp2p::asString(*wrongSig))).ok);
}

TEST(JsonValueSplitter, FindsTheEndOfOneValueFedByteByByte) {
  JsonValueSplitter s;
  // The string value holds a closing brace, an escaped quote and an opening brace, none of which
  // may count towards the nesting; a line feed and a second record follow.
  const std::string wire = " {\"a\":\"}\\\"{\",\"b\":[1,{}]}\n{\"next\":1}";
  std::size_t used = 0;
  for (std::size_t i = 0; i < wire.size() && !s.complete(); ++i) {
    auto n = s.feed(std::string_view(wire).substr(i, 1));
    ASSERT_TRUE(n);
    used += *n;
  }
  EXPECT_TRUE(s.complete());
  EXPECT_EQ(s.value(), "{\"a\":\"}\\\"{\",\"b\":[1,{}]}");
  // The extra 1 is the leading blank, which is used up but not kept in the value.
  EXPECT_EQ(used, 1 + s.value().size());
}

TEST(JsonValueSplitter, RefusesNonRecordsAndValuesOverTheLimit) {
  JsonValueSplitter text;
  EXPECT_EQ(text.feed("\"str\"").error().kind, Errc::kProtocol);
  // The object below is 14 characters long, so it passes the limit of 8 before it can close.
  JsonValueSplitter small(8);
  EXPECT_EQ(small.feed("{\"abcdefgh\":1}").error().kind, Errc::kTooLarge);
}

TEST(AuthExemptions, ListsThirteenProtocolsAndOnlyThose) {
  // Adding or removing an exemption fails here until the count is changed as well.
  EXPECT_EQ(kAuthExemptions.size(), 13u);
  for (std::string_view p : {"/halvik/auth/2.0.0", "/halvik/knock/1.0.0", "/halvik/share/1.0.0",
                             "/halvik/rosterpush/1.0.0"}) {
    EXPECT_TRUE(authExempt(p)) << p;
  }
  // The auth protocol with version 3.0.0 is refused, so a known name with another version is not
  // enough.
  for (std::string_view p :
       {"/halvik/permit/1.0.0", "/halvik/chat/1.0.0", "/halvik/auth/3.0.0", ""}) {
    EXPECT_FALSE(authExempt(p)) << p;
  }
}

TEST(AuthExemptions, RecognisesUnsupportedNegotiationsByTheirText) {
  // The match ignores case and accepts more than one wording, with or without text in front.
  for (std::string_view t : {"failed to negotiate protocol: protocol not supported",
                             "Protocol Not Supported", "no protocols could be negotiated"}) {
    EXPECT_TRUE(isProtocolUnsupported(makeError(std::string(t)))) << t;
  }
  EXPECT_FALSE(isProtocolUnsupported(makeError("stream reset")));
}

}  // namespace
}  // namespace zv::access
