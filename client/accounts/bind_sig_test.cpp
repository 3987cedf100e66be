/*
 * Checks that a machine's bind signature survives a trip through a JSON row and fails once a
 * signed value changes. boundRow makes a fresh key, derives the peer id from it, signs with
 * signBind and lays the results out as a row, which the tests alter and pass to verifyMachineRow.
 * The fixed text layout and the base64 helpers are tested directly.
 */
#include "client/accounts/bind_sig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/bytes.h"

namespace zv::accounts {
namespace {

struct Signed {
  libp2p::PrivateKey key;
  std::string peer;
  json::Json row;
};

// A row as the service lists it, bound by the machine's own key.
Signed boundRow(std::string_view role = "zarvane") {
  Signed s{*libp2p::PrivateKey::generateEd25519(), "", {}};
  s.peer = libp2p::PeerId::fromPublicKey(s.key.publicKey()).toBase58();
  auto [sig, pub] = signBind(&s.key, s.peer, " U@X.test ", "lab", 1700000000, role);
  s.row = {{"peer", s.peer}, {"host", "lab"},  {"role", std::string(role)},
           {"sig", sig},     {"sig_pub", pub}, {"sig_at", 1700000000}};
  return s;
}

TEST(BindSignature, TextIsTheFixedLayoutWithTheEmailNormalised) {
  EXPECT_EQ(bindSignedBytes("P", "  Me@Example.COM ", "host", "zarvane", 42),
            "halvik-bind|v1|P|me@example.com|host|zarvane|42");
  EXPECT_EQ(signBind(nullptr, "P", "e", "h", 1, "zarvane"),
            (std::pair<std::string, std::string>{}));
}

TEST(BindSignature, ARowVerifiesOnlyUnchangedUnderItsOwnKeyAndEmail) {
  const auto s = boundRow();
  EXPECT_TRUE(verifyMachineRow(s.row, "u@x.test"));
  EXPECT_FALSE(verifyMachineRow(s.row, "other@x.test"));
  // A second valid row for the same e-mail, host, role and time. Its key and peer id differ, so
  // its signature is well formed but does not hold for the first row.
  const auto other = boundRow();
  const struct {
    const char* what;
    std::function<void(json::Json&)> change;
    bool verifies;
  } cases[] = {
      {"sig_at as the decimal text the bind sends",
       [](json::Json& r) { r["sig_at"] = "1700000000"; }, true},
      {"sig_at as a float of whole seconds", [](json::Json& r) { r["sig_at"] = 1700000000.0; },
       true},
      {"sig_at zero", [](json::Json& r) { r["sig_at"] = 0; }, false},
      {"sig_at another time", [](json::Json& r) { r["sig_at"] = 1700000001; }, false},
      {"sig_at text that is not a number", [](json::Json& r) { r["sig_at"] = "soon"; }, false},
      {"host changed", [](json::Json& r) { r["host"] = "lab2"; }, false},
      {"role changed", [](json::Json& r) { r["role"] = "listener"; }, false},
      {"signature altered",
       [](json::Json& r) {
         auto sig = r["sig"].get<std::string>();
         // Picks a letter that differs from the present one, so the text always changes. Position
         // 3 lies in the first group of four, well before the padding, so the result is still
         // valid base64 and the failure comes from the signature itself.
         sig[3] = sig[3] == 'A' ? 'B' : 'A';
         r["sig"] = sig;
       },
       false},
      {"another machine's key", [&](json::Json& r) { r["sig_pub"] = other.row["sig_pub"]; }, false},
      {"another machine's signature", [&](json::Json& r) { r["sig"] = other.row["sig"]; }, false},
      {"no signature", [](json::Json& r) { r.erase("sig"); }, false},
      {"key not base64", [](json::Json& r) { r["sig_pub"] = "%%%%"; }, false},
      {"peer not text", [](json::Json& r) { r["peer"] = 7; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy of the good row, so one change never carries over into
    // the next.
    json::Json row = s.row;
    c.change(row);
    EXPECT_EQ(verifyMachineRow(row, "u@x.test"), c.verifies) << c.what;
  }
  EXPECT_FALSE(verifyMachineRow(json::Json::array(), "u@x.test"));
}

TEST(BindSignature, AMissingRoleIsVerifiedAsListener) {
  // The role has to be signed as "listener" here: with boundRow's default "zarvane", the row
  // without a role would be checked against a different text and fail.
  auto s = boundRow("listener");
  s.row.erase("role");
  EXPECT_TRUE(verifyMachineRow(s.row, "u@x.test"));
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 4 cover each padding form: none, two, one, none and again two "=" signs.
  for (std::string in : {"", "a", "ab", "abc", "abcd"}) {
    auto bytes = libp2p::asBytes(in);
    auto back = unbase64(base64({bytes.data(), bytes.size()}));
    ASSERT_TRUE(back) << in;
    EXPECT_EQ(std::string(back->begin(), back->end()), in);
  }
  EXPECT_FALSE(unbase64("abc"));
  EXPECT_FALSE(unbase64("ab\ncd=="));
}

}  // namespace
}  // namespace zv::accounts
