/*
 * Runs accountClient against an in-process table of answers, so no test touches a network. The
 * fixture's make() hands the client a manual clock, a log collector and the fake service, all
 * reached through the fixture's own members. signIn() then performs the start and verify pair in
 * the order the client demands. The tests read results back from three places: the recorded
 * requests, the sign-in file in a scratch folder, and the returned error texts.
 */
#include "client/accounts/account_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/json/gojson.h"
#include "tests/support/files.h"

namespace zv::accounts {
namespace {

// The service as a table of answers by "METHOD path"; records every request.
struct FakeService {
  std::map<std::string, http::ClientResponse> answers;
  std::vector<http::ClientRequest> seen;
  Result<http::ClientResponse> operator()(const http::ClientRequest& r) {
    // Recorded before the lookup, so a request that ends in an error is still seen.
    seen.push_back(r);
    auto path = r.url.substr(r.url.find("/api/"));
    auto it = answers.find(r.method + " " + path.substr(0, path.find('?')));
    // A route with no entry acts as a transport failure, not as an HTTP status; ErrorTexts relies
    // on this before it fills the table.
    if (it == answers.end()) return makeError(Errc::kClosed, "connection refused");
    return it->second;
  }
};

class AccountClientTest : public ::testing::Test {
 protected:
  accountClient make(std::string base, std::string path) {
    accountClient::Options o;
    o.role = "listener";
    o.base = std::move(base);
    o.path = std::move(path);
    o.clock = &clock;
    o.log = [this](std::string_view l) { lines.emplace_back(l); };
    o.fetch = [this](const http::ClientRequest& r) { return service(r); };
    // The client holds a mutex and cannot be moved; returning the temporary builds it straight in
    // the caller's variable.
    return accountClient(std::move(o));
  }
  // Leaves both answers in the table for later calls. The ASSERTs only leave this helper, so the
  // calling test goes on after a failed sign-in.
  void signIn(accountClient& c, json::Json answer) {
    service.answers["POST /api/account/start"] = {200, "{}", "OK"};
    service.answers["POST /api/account/verify"] = {200, json::Marshal(answer), "OK"};
    ASSERT_TRUE(c.start(" U@X.test "));
    ASSERT_TRUE(c.verify(" 123456 ", "lab", "", "lab", "", "zarvane"));
  }

  // The expiry and signing-time checks below count from this second.
  ManualClock clock{WallTime(std::chrono::seconds(1700000000))};
  FakeService service;
  std::vector<std::string> lines;
  test::ScratchDir dir{"account-client"};
};

TEST_F(AccountClientTest, SignInIsKeptOwnerOnlyAndSignOutDeletesIt) {
  const auto path = (dir.path() / "listener-account.json").string();
  auto c = make("http://svc.test///", path);
  signIn(c, {{"token", "T"}, {"account", {{"id", "A1"}, {"email", "real@x.test"}}}});
  // The base was given with three trailing slashes; the joined URL has just one.
  EXPECT_EQ(service.seen[0].url, "http://svc.test/api/account/start");
  EXPECT_EQ(json::Parse(service.seen[1].body)->value("email", ""), "u@x.test");
  EXPECT_EQ(json::Parse(service.seen[1].body)->value("code", ""), "123456");
  EXPECT_EQ(c.email(), "real@x.test");  // the service's address wins
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto saved = decodeState(test::slurp(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->token, "T");
  EXPECT_FALSE(saved->notAfter);  // no end given: never expires locally
  // An unset end is written as the year-one time and must decode to unset again, as the check
  // above shows.
  EXPECT_NE(test::slurp(path).find("\"not_after\": \"0001-01-01T00:00:00Z\""), std::string::npos);

  // A second client on the same file plays the restarted program.
  auto again = make("http://svc.test", path);
  again.load();
  EXPECT_EQ(again.token(), "T");
  // The service refuses the sign-out, yet the file and the token must still go.
  service.answers["POST /api/account/signout"] = {503, "<html>", "Service Unavailable"};
  again.signOut();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(again.token(), "");
  // The request still carried the token that is gone locally afterwards. The bearer header has to
  // be the first one.
  EXPECT_EQ(service.seen.back().headers.at(0).second, "Bearer T");
}

TEST_F(AccountClientTest, WithoutAStateFolderTheTokenStaysInMemoryOnly) {
  auto c = make("http://svc.test", "");
  signIn(c, {{"token", "T"}, {"not_after", 1700000100}});
  EXPECT_EQ(c.token(), "T");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Lands exactly on not_after, 1700000000 + 100, so the end itself already counts as expired.
  clock.advance(std::chrono::seconds(100));
  EXPECT_EQ(c.token(), "");  // expired
  EXPECT_FALSE(c.accountPublic().value("signed_in", true));
  // Expiry ends the session but keeps the address.
  EXPECT_EQ(c.email(), "u@x.test");
}

TEST_F(AccountClientTest, ErrorTexts) {
  auto off = make("  ", "");
  EXPECT_EQ(off.start("a@b").error().text, "no account service is configured on this machine");
  auto c = make("http://svc.test", "");
  EXPECT_EQ(c.verify("1", "", "", "", "", "zarvane").error().text, "ask for a code first");
  EXPECT_EQ(c.machines().error().text, "not signed in");
  EXPECT_EQ(c.start("a@b").error().text, "cannot reach the account service: connection refused");
  service.answers["POST /api/account/start"] = {500, R"({"error":"quota"})", "Internal Server Error"};
  EXPECT_EQ(c.start("a@b").error().text, "quota");
  // A body that is not JSON has no "error" text, so the status code and reason are used.
  service.answers["POST /api/account/start"] = {502, "<html>", "Bad Gateway"};
  EXPECT_EQ(c.start("a@b").error().text, "account service said 502 Bad Gateway");
  service.answers["POST /api/account/start"] = {200, "", "OK"};
  service.answers["POST /api/account/verify"] = {200, R"({"token":""})", "OK"};
  ASSERT_TRUE(c.start("a@b"));
  // A 200 answer alone is no sign-in; an empty token is refused.
  EXPECT_EQ(c.verify("1", "", "", "", "", "zarvane").error().text,
            "the account service did not return a session");
}

// make() sets no signFor, so there is no key: the signature fields go out empty while "sig_at"
// still holds the clock's second as a string.
TEST_F(AccountClientTest, BindWithoutAKeyStillPostsWithASigningTime) {
  auto c = make("http://svc.test", "");
  signIn(c, {{"token", "T"}});
  service.answers["POST /api/account/machines"] = {200, "{}", "OK"};
  ASSERT_TRUE(c.bind("P", "lab", "room", "zarvane"));
  auto body = *json::Parse(service.seen.back().body);
  EXPECT_EQ(body["sig"], "");
  EXPECT_EQ(body["sig_pub"], "");
  EXPECT_EQ(body["sig_at"], "1700000000");
  EXPECT_EQ(body["channel"], "");
  EXPECT_TRUE(c.accountPublic().contains("bound_at"));
}

TEST(AccountState, UnreadableFilesAreRefused) {
  EXPECT_FALSE(decodeState("{"));
  EXPECT_FALSE(decodeState(R"({"token":1})"));
  EXPECT_FALSE(decodeState(R"({"not_after":"yesterday"})"));
  // Fractional seconds are accepted, and an absent "bound_at" stays unset.
  auto s = decodeState(R"({"token":"t","not_after":"2030-01-01T00:00:00.5Z"})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->notAfter);
  EXPECT_FALSE(s->boundAt);
}

}  // namespace
}  // namespace zv::accounts
