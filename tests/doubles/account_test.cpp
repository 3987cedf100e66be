/*
 * Drives the in-memory account service directly through serve(), with no socket in between. The
 * fixture turns a method and target into a request, signs a user in by reading the code from
 * dump(), and binds machines with the returned token. The tests build on these steps in that
 * order: a token first, then a bound machine, then listing, assertions or sign-out. A last test
 * checks the base64 helpers alone.
 */
#include "tests/doubles/account.h"

#include <gtest/gtest.h>

namespace zv::doubles {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so accounts, codes and tokens do not carry over
// between tests. The default options leave codesPath empty, so signIn() takes its code from
// dump().
struct AccountTest : ::testing::Test {
  std::unique_ptr<AccountService> svc = std::move(AccountService::create({}).value());
  Json switches = Json::object();

  http::Response call(std::string method, std::string target, std::string token = "",
                      Json body = nullptr) {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    // The npos check matters: npos + 1 wraps to 0, so without it a target with no '?' would become
    // its own query. "/api/account/machines?peer=peerA" splits into the path
    // "/api/account/machines" and the query "peer=peerA".
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.is_null()) req.body = json::Marshal(body);
    http::Response resp;
    svc->serve(req, resp, switches);
    return resp;
  }
  static Json bodyOf(const http::Response& r) { return json::Parse(r.body).value(); }

  // Signs in "ann@example.com" and returns the session token.
  std::string signIn() {
    // The untidy address is deliberate: the code must then be found under the trimmed, lower-case
    // form. EXPECT is used because ASSERT needs a function returning void.
    EXPECT_EQ(call("POST", "/api/account/start", "", {{"email", " Ann@Example.com "}}).status, 200);
    auto code = svc->dump()["pending_codes"]["ann@example.com"].get<std::string>();
    auto v = call("POST", "/api/account/verify", "",
                  {{"email", "ann@example.com"}, {"code", code}, {"label", "pc"}});
    EXPECT_EQ(v.status, 200);
    auto b = bodyOf(v);
    EXPECT_EQ(b["account"]["email"], "ann@example.com");
    EXPECT_GT(b["not_after"].get<std::int64_t>(), 0);
    return b["token"].get<std::string>();
  }
  // Sends "sig_at" as a string, so that the listing test can see it come back as a number.
  void bind(const std::string& token, const std::string& peer) {
    Json body = {{"peer", peer},  {"host", "pc"},  {"room", "r"},       {"role", "zarvane"},
                 {"channel", ""}, {"sig", "c2ln"}, {"sig_pub", "cHVi"}, {"sig_at", "1700000000"}};
    EXPECT_EQ(call("POST", "/api/account/machines", token, body).status, 200);
  }
};

TEST_F(AccountTest, SignInBindAndListGiveSigAtAsANumber) {
  auto token = signIn();
  bind(token, "peerA");
  EXPECT_EQ(call("POST", "/api/account/machines/alias?peer=peerA&alias=desk", token).status, 200);

  auto me = call("GET", "/api/account/me", token);
  ASSERT_EQ(me.status, 200);
  auto rows = bodyOf(me)["machines"];
  // Fatal on purpose, since the checks below index rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["sig_at"].is_number_integer());
  EXPECT_EQ(rows[0]["sig_at"], 1700000000);
  EXPECT_EQ(rows[0]["sig"], "c2ln");
  EXPECT_EQ(rows[0]["alias"], "desk");

  EXPECT_EQ(call("DELETE", "/api/account/machines?peer=peerA", token).status, 200);
  EXPECT_TRUE(bodyOf(call("GET", "/api/account/me", token))["machines"].empty());
}

TEST_F(AccountTest, RefusesWhatTheServiceWouldRefuse) {
  auto token = signIn();
  struct Case {
    const char* method;
    const char* target;
    bool withToken;
    Json body;
    int status;
  };
  // Each row changes one thing about a request: the token, the method, the path or the body. A
  // null body is sent as no body.
  const Case cases[] = {
      {"GET", "/api/account/me", false, nullptr, 401},
      {"GET", "/api/account/start", false, nullptr, 405},
      {"PUT", "/api/account/me", true, nullptr, 405},
      {"GET", "/api/account/nothing", true, nullptr, 404},
      {"POST", "/api/account/verify", false, Json{{"email", "ann@example.com"}, {"code", "000000"}},
       400},
      {"POST", "/api/account/start", false, Json{{"email", "not-an-address"}}, 400},
      {"POST", "/api/account/assert?peer=unbound", true, nullptr, 403},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.withToken ? token : "", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
  }
  // An error answer carries its text in "error", as the client reads it.
  EXPECT_EQ(bodyOf(call("GET", "/api/account/me"))["error"], "not signed in");
  // After sign-out the token is worthless.
  EXPECT_EQ(call("POST", "/api/account/signout", token).status, 200);
  EXPECT_EQ(call("GET", "/api/account/me", token).status, 401);
}

TEST_F(AccountTest, AssertionsVerifyUnlessSwitchedToCorrupt) {
  auto token = signIn();
  bind(token, "peerA");
  // Asks for a new assertion at each call, so the second use below is signed under the changed
  // switch.
  auto assertion = [&] {
    auto b = bodyOf(call("POST", "/api/account/assert?peer=peerA", token));
    return wire::AccountAssert{
        .peer = b["peer"], .account = b["account"], .exp = b["exp"], .sig = b["sig"]};
  };
  auto good = assertion();
  EXPECT_EQ(good.peer, "peerA");
  EXPECT_TRUE(svc->verifyAssert(good));
  auto forged = good;
  // The signature covers the peer id, so changing it alone must make the check fail.
  forged.peer = "peerB";
  EXPECT_FALSE(svc->verifyAssert(forged));

  switches["account_corrupt_sig"] = true;
  EXPECT_FALSE(svc->verifyAssert(assertion()));
  EXPECT_NE(bodyOf(call("GET", "/api/account/me", token))["machines"][0]["sig"], "c2ln");
}

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  // Lengths 0 to 4 cover each remainder modulo 3, giving 0, 2, 1, 0 and 2 padding characters.
  for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
    auto enc = base64(libp2p::asBytes(s));
    auto dec = unbase64(enc);
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(base64(libp2p::asBytes("ab")), "YWI=");
  // Three characters are not a whole group of four, so unpadded text must be refused.
  EXPECT_FALSE(unbase64("abc"));
}

}  // namespace
}  // namespace zv::doubles
