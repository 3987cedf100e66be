// The layers in front of the router (guard, gate, Host check), the sign-in routes and the
// front end's files, called as handlers.
#include "client/api/frontdoor.h"

#include <gtest/gtest.h>

#include "client/api/static_files.h"
#include "core/json/gojson.h"
#include "tests/support/files.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

http::Response call(const http::Handler& h, std::string path, Headers headers = {},
                    std::string method = "GET", std::string body = "",
                    std::string remote = "192.0.2.7:5000") {
  http::Request req;
  req.method = std::move(method);
  auto q = path.find('?');
  // "/api/admin/login?pass=nope" becomes the path "/api/admin/login" and the raw query
  // "pass=nope". Without a '?' `q` is npos, `substr` keeps the whole string and `rawQuery` stays
  // empty.
  req.path = path.substr(0, q);
  if (q != std::string::npos) req.rawQuery = path.substr(q + 1);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.remoteAddr = std::move(remote);
  http::Response w;
  h(req, w);
  return w;
}

// A response may carry the header more than once, so the values are gathered in the order they
// were set. An empty result is what tests check for when no cookie may be sent.
std::vector<std::string> setCookies(const http::Response& w) {
  std::vector<std::string> out;
  for (const auto& [k, v] : w.headers) {
    if (k == "Set-Cookie") out.push_back(v);
  }
  return out;
}

// Echoes the path, without its query, so a test can tell from the body that a request got past the
// filters: a refusal has a body of its own.
const http::Handler kRouter = [](const http::Request& req, http::Response& w) {
  w.body = "router " + req.path;
};

// A router that answers every path, behind the filter.
http::Handler behind(http::Filter f) {
  // The mux is destroyed when this function returns, so the handler it gives out has to hold the
  // filter and the route itself. What a filter refers to, such as the sign-in of a ServeGate, must
  // still outlive the handler.
  http::Mux mux;
  mux.filter(std::move(f));
  mux.handle("/", kRouter);
  return mux.handler();
}

TEST(Guard, RefusesBrowserRequestsOfOtherOriginsOrWithoutTheCookie) {
  const std::string addr = "127.0.0.1:34120";
  // The log hook is empty here, so the guard has to refuse requests without one.
  auto h = behind(GuardLocalAPI({addr, "tok", {}}));
  const std::string cookie = "halvik_ui_34120=tok";
  struct Case {
    std::string what;
    Headers headers;
    std::string reason;  // empty: passes
  };
  // The cases also fix the order of the checks. The "same-site fetch" and "quote in the origin"
  // cases bring no cookie, yet the expected reason is the header, so Origin and Sec-Fetch-Site are
  // judged before the cookie. A lone Referer is enough to count as a browser page and to need the
  // cookie.
  const Case cases[] = {
      {"no browser headers", {}, ""},
      {"localhost origin with the cookie",
       {{"Origin", "http://localhost:34120"}, {"Cookie", cookie}},
       ""},
      {"another origin", {{"Origin", "http://evil.test"}, {"Cookie", cookie}},
       "Origin http://evil.test"},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}, {"Cookie", cookie}},
       "Sec-Fetch-Site cross-site"},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, "Sec-Fetch-Site same-site"},
      {"same-origin without cookie", {{"Sec-Fetch-Site", "same-origin"}},
       "no session cookie from this page"},
      {"typed into the bar", {{"Sec-Fetch-Site", "none"}, {"Cookie", cookie}}, ""},
      {"referer only", {{"Referer", "http://127.0.0.1:34120/"}},
       "no session cookie from this page"},
      {"referer with cookie", {{"Referer", "http://127.0.0.1:34120/"}, {"Cookie", "a=b; " + cookie}},
       ""},
      {"old cookie", {{"Referer", "x"}, {"Cookie", "halvik_ui_34120=old"}},
       "no session cookie from this page"},
      {"origin matching its own re-pointed host",
       {{"Origin", "http://other.test:9"}, {"Host", "other.test:9"}, {"Cookie", cookie}},
       ""},
      {"quote in the origin", {{"Origin", "http://a\"b"}}, "Origin http://a\"b"},
  };
  for (const auto& c : cases) {
    // A POST to a route that would change something; its query must be gone from the echoed path
    // when the request passes.
    auto w = call(h, "/api/pending/resolve?id=1&allow=1", c.headers, "POST");
    if (c.reason.empty()) {
      EXPECT_EQ(w.body, "router /api/pending/resolve") << c.what;
      continue;
    }
    EXPECT_EQ(w.status, 403) << c.what;
    EXPECT_EQ(w.header("X-Halvik-Reload"), "1") << c.what;
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    auto j = json::Parse(w.body);
    ASSERT_TRUE(j) << w.body;  // valid JSON even with a quote in the reason
    EXPECT_EQ((*j)["error"], "this page is out of date (" + c.reason + ")") << c.what;
    EXPECT_EQ((*j)["reload"], true);
  }
  // The probe passes unchecked; pages get the cookie.
  EXPECT_EQ(call(h, "/api/ready", {{"Origin", "http://evil.test"}}).body, "router /api/ready");
  // The first entry of X-Forwarded-Proto decides, whatever its letter case: "HTTPS, http" gives
  // the cookie its Secure attribute. The asset request below has no such header and gets the same
  // cookie without Secure.
  auto page = call(h, "/", {{"X-Forwarded-Proto", "HTTPS, http"}});
  EXPECT_EQ(page.body, "router /");
  EXPECT_EQ(setCookies(page),
            std::vector<std::string>{"halvik_ui_34120=tok; Path=/; HttpOnly; Secure; SameSite=Strict"});
  EXPECT_EQ(setCookies(call(h, "/assets/a.js")),
            std::vector<std::string>{"halvik_ui_34120=tok; Path=/; HttpOnly; SameSite=Strict"});
}

TEST(Guard, NamesAndHostsAreNormalised) {
  EXPECT_EQ(guardCookieName("127.0.0.1:34120"), "halvik_ui_34120");
  EXPECT_EQ(guardCookieName("published"), "halvik_ui_published");
  EXPECT_EQ(normalizeHost("localhost:1"), "127.0.0.1:1");
  EXPECT_EQ(normalizeHost("[::1]:1"), "127.0.0.1:1");
  EXPECT_EQ(normalizeHost("example.test"), "example.test");
  EXPECT_TRUE(originMatches("http://localhost:34120", "127.0.0.1:34120"));
  EXPECT_FALSE(originMatches("http://localhost:34121", "127.0.0.1:34120"));
  // Browsers send the literal "null" as the Origin of a page without a usable origin, such as a
  // sandboxed frame; it names no host and must not match.
  EXPECT_FALSE(originMatches("null", "127.0.0.1:34120"));
  EXPECT_FALSE(originMatches("http://x:1", "published"));
  // The header does contain "https", but as its second entry; a search anywhere in the value would
  // wrongly pass here.
  EXPECT_FALSE(requestIsHTTPS(http::Request{.headers = {{"X-Forwarded-Proto", "http, https"}}}));
}

TEST(HostGuard, OnLoopbackOnlyThisMachinesNamesPass) {
  const std::string listen = "127.0.0.1:34120";
  auto h = behind(hostGuard(listen, {}));
  for (std::string host : {"", "127.0.0.1:34120", "localhost:34120", "LOCALHOST", "[::1]:1",
                           "127.0.0.2:80"}) {
    EXPECT_EQ(call(h, "/", {{"Host", host}}).status, 200) << host;
  }
  // Having the right port does not help a foreign name, and "localhost.evil" shows that the whole
  // name is compared, not its beginning.
  for (std::string host : {"evil.test:34120", "evil.test", "10.0.0.1:34120", "localhost.evil"}) {
    auto w = call(h, "/api/identity", {{"Host", host}});
    EXPECT_EQ(w.status, 403) << host;
    EXPECT_NE(w.body.find(host), std::string::npos);
  }
}

// gated() has the gate alone before the echo router, routes() has the gate before the real sign-in
// routes. Both build a new handler on each call but share `signin_`, so a session opened through
// one is valid in the other, and failed attempts add up between calls.
class SignInTest : public ::testing::Test {
 protected:
  http::Handler gated() { return behind(ServeGate(signin_)); }
  http::Handler routes() {
    http::Mux mux;
    mux.filter(ServeGate(signin_));
    registerSignInRoutes(mux, signin_, [this](std::string_view l) { logs_.emplace_back(l); });
    return mux.handler();
  }
  static std::string sessionOf(const http::Response& w) {
    for (const auto& c : setCookies(w)) {
      // 13 is the length of "halvik_admin=". For "halvik_admin=abc; Path=/" the ';' is at 16, so
      // 16 - 13 = 3 characters are taken. A cleared cookie gives an empty string, as does a
      // missing one.
      if (c.starts_with("halvik_admin=")) return c.substr(13, c.find(';') - 13);
    }
    return {};
  }

  // Declared before `signin_`, whose initialiser already uses the clock; swapping the two would
  // use it before it is constructed.
  ManualClock clock_;
  admin::SignIn signin_{clock_, admin::hashPassword("secret123", clock_.now()).value()};
  std::vector<std::string> logs_;
};

TEST_F(SignInTest, TheGateClosesTheApiButNotPagesOrTheOpenPaths) {
  const std::string refused = R"({"error":"sign in to use this interface","need":"signin"})";
  // Signing out is itself behind the gate, unlike login and state, which someone without a session
  // has to reach.
  for (std::string path : {"/api/info", "/api/identity/forget", "/api/admin/logout", "/api/x/"}) {
    auto w = call(gated(), path);
    EXPECT_EQ(w.status, 401) << path;
    EXPECT_EQ(w.body, refused);
  }
  // "/api" without a trailing slash counts as a page, so the gate leaves it alone.
  for (std::string path : {"/", "/index.html", "/api", "/api/ready", "/api/vnc/ws",
                           "/api/admin/login", "/api/admin/state"}) {
    EXPECT_EQ(call(gated(), path).status, 200) << path;
  }
  // Made without a password hash, the sign-in has nothing to ask for and the gate lets API
  // requests through.
  admin::SignIn open(clock_);
  EXPECT_EQ(call(behind(ServeGate(open)), "/api/info").status, 200);
}

TEST_F(SignInTest, ASessionOpensTheApiUntilSignOutOrTwelveHours) {
  EXPECT_EQ(call(routes(), "/api/admin/state").body,
            "{\"in\":false,\"locked\":true,\"pinned\":true}\n");
  auto wrong = call(routes(), "/api/admin/login?pass=nope");
  EXPECT_EQ(wrong.body, "{\"error\":\"wrong password\"}\n");
  EXPECT_TRUE(setCookies(wrong).empty());

  // The password is accepted from a JSON body here and from the query in the attempt above, so
  // both ways in are covered.
  auto ok = call(routes(), "/api/admin/login", {}, "POST", R"({"pass":"secret123"})");
  EXPECT_EQ(ok.body, "{\"in\":true,\"ok\":true}\n");
  const std::string session = sessionOf(ok);
  ASSERT_EQ(session.size(), 43u);
  // Max-Age 43200 is 12 * 3600 seconds, the same twelve hours after which the session is refused
  // further down.
  EXPECT_EQ(setCookies(ok)[0], "halvik_admin=" + session +
                                   "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");
  EXPECT_EQ(logs_.back(), "[web] management login from 192.0.2.7");
  const Headers withSession{{"Cookie", "halvik_admin=" + session}};
  EXPECT_EQ(call(gated(), "/api/info", withSession).status, 200);
  EXPECT_EQ(call(routes(), "/api/admin/state", withSession).body,
            "{\"in\":true,\"locked\":true,\"pinned\":true}\n");

  auto out = call(routes(), "/api/admin/logout", withSession);
  EXPECT_EQ(out.body, "{\"in\":false,\"ok\":true}\n");
  EXPECT_EQ(setCookies(out)[0], "halvik_admin=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The old cookie is sent again on purpose: sign-out must drop the session on the server, not
  // just ask the browser to delete the cookie.
  EXPECT_EQ(call(gated(), "/api/info", withSession).status, 401);

  auto again = sessionOf(call(routes(), "/api/admin/login?pass=secret123"));
  // One second past the session's life. The test still sends the cookie, so the refusal has to
  // come from the server's clock and not from Max-Age.
  clock_.advance(12h + 1s);
  EXPECT_EQ(call(gated(), "/api/info", {{"Cookie", "halvik_admin=" + again}}).status, 401);
}

TEST_F(SignInTest, TenWrongPasswordsLockTheAddressForAMinute) {
  for (int i = 0; i < 10; ++i) call(routes(), "/api/admin/login?pass=wrong-" + std::to_string(i));
  // Failures are logged at the 1st, 5th and 10th attempt, so ten tries leave three lines rather
  // than ten.
  EXPECT_EQ(logs_, (std::vector<std::string>{"[web] 1 failed management password(s) from 192.0.2.7",
                                             "[web] 5 failed management password(s) from 192.0.2.7",
                                             "[web] 10 failed management password(s) from 192.0.2.7"}));
  // Even the right password is refused during the lock. Retry-After is the whole seconds left plus
  // one: 60 s left gives 61, and after 59.5 s the remaining half second gives 0 + 1 = 1.
  auto locked = call(routes(), "/api/admin/login?pass=secret123");
  EXPECT_EQ(locked.body, "{\"error\":\"too many attempts; wait a moment\"}\n");
  EXPECT_EQ(locked.header("Retry-After"), "61");
  clock_.advance(59500ms);
  EXPECT_EQ(call(routes(), "/api/admin/login?pass=secret123").header("Retry-After"), "1");
  // Another address is not locked.
  EXPECT_EQ(call(routes(), "/api/admin/login?pass=secret123", {}, "GET", "", "192.0.2.8:1").body,
            "{\"in\":true,\"ok\":true}\n");
  // 59.5 s + 0.5 s is exactly one minute after the tenth failure, and the lock is over at that
  // moment. The refused attempts in between did not prolong it.
  clock_.advance(500ms);
  EXPECT_EQ(call(routes(), "/api/admin/login?pass=secret123").body, "{\"in\":true,\"ok\":true}\n");
}

TEST(OpenSignIn, LetsEveryoneInWithoutACookie) {
  ManualClock clock;
  admin::SignIn open(clock);
  http::Mux mux;
  registerSignInRoutes(mux, open, {});
  auto w = call(mux.handler(), "/api/admin/login?pass=whatever");
  EXPECT_EQ(w.body, "{\"in\":true,\"ok\":true}\n");
  EXPECT_TRUE(setCookies(w).empty());
  EXPECT_EQ(call(mux.handler(), "/api/admin/state").body,
            "{\"in\":true,\"locked\":false,\"pinned\":false}\n");
}

// Serves a UI held in memory as the built-in one, with a scratch directory as the place for packs.
// The pack's icon differs from the brand's "ICON", so a test can see which was sent. `handler_` is
// declared last and so destroyed first, before the branding and packs it was built from.
class FrontEnd : public ::testing::Test {
 protected:
  FrontEnd() {
    frontend::UIPacks::Options o;
    o.builtin = std::make_shared<frontend::MemoryTree>(std::map<std::string, std::string, std::less<>>{
        {"index.html", "<head><title>halvik</title></head>"},
        {"favicon.ico", "the pack's own icon"},
        {"assets/app.js", "0123456789"}});
    o.packDirs = {(dir_.path() / "packs").string()};
    packs_ = std::make_unique<frontend::UIPacks>(o);
    handler_ = BrandingHandler(branding_, *packs_, FileHandler(*packs_));
  }
  test::ScratchDir dir_{"frontend"};
  frontend::Branding branding_{"Zarvane", "ICON", [] { return std::string("box"); }};
  std::unique_ptr<frontend::UIPacks> packs_;
  http::Handler handler_;
};

TEST_F(FrontEnd, ServesTheBrandedIndexTheIconAndTheFiles) {
  auto index = call(handler_, "/");
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  // Two changes to the pack's index: the icon link goes in right after "<head>", and the title
  // text is replaced by the brand name and the host name "box".
  EXPECT_EQ(index.body,
            "<head>\n  <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\"><title>"
            "Zarvane \u00b7 box</title></head>");
  EXPECT_EQ(index.header("Cache-Control"), "");  // the built-in UI sends none
  EXPECT_EQ(call(handler_, "/index.html").body, index.body);

  auto icon = call(handler_, "/favicon.ico");
  EXPECT_EQ(icon.body, "ICON");  // never the pack's own
  EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.header("Cache-Control"), "public, max-age=86400");

  auto js = call(handler_, "/assets/app.js");
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, "0123456789");
  // Both ends of a byte range count, so 2-4 is three of the ten bytes. "-3" below means the last
  // three, and a start of 20 lies past the end, hence 416.
  auto part = call(handler_, "/assets/app.js", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(call(handler_, "/assets/app.js", {{"Range", "bytes=-3"}}).body, "789");
  EXPECT_EQ(call(handler_, "/assets/app.js", {{"Range", "bytes=20-"}}).status, 416);
  EXPECT_EQ(call(handler_, "/assets/missing.js").status, 404);
  EXPECT_EQ(call(handler_, "/../secret").status, 404);
  auto dir = call(handler_, "/assets");
  EXPECT_EQ(dir.status, 404);  // no listing, no index there
}

TEST_F(FrontEnd, APackIsServedWithoutCachingAndItsIndexIsBrandedToo) {
  test::writeFile(dir_.path() / "packs" / "mine" / "index.html", "<title>mine</title>");
  test::writeFile(dir_.path() / "packs" / "mine" / "sub" / "index.html", "sub");
  // The pack's files have to exist before it is selected. The handler was built earlier in the
  // fixture and must follow the switch, so it looks up the current pack per request.
  ASSERT_TRUE(packs_->selectFromAPI((dir_.path() / "packs" / "mine").string()));
  auto index = call(handler_, "/");
  EXPECT_EQ(index.body, "<title>Zarvane \u00b7 box</title>");
  EXPECT_EQ(index.header("Cache-Control"), "no-store, must-revalidate");
  // A directory with an index is redirected to the form with the slash, so that relative links in
  // that page resolve inside it. "/assets" in the test above has no index and gets 404 instead.
  auto sub = call(handler_, "/sub");
  EXPECT_EQ(sub.status, 301);
  EXPECT_EQ(sub.header("Location"), "/sub/");
  auto subIndex = call(handler_, "/sub/");
  EXPECT_EQ(subIndex.body, "sub");
  EXPECT_EQ(subIndex.header("Cache-Control"), "no-store, must-revalidate");
  EXPECT_FALSE(subIndex.header("Last-Modified").empty());
  // Sending back the server's own Last-Modified value must give 304, although the page is also
  // marked no-store.
  EXPECT_EQ(call(handler_, "/sub/", {{"If-Modified-Since", subIndex.header("Last-Modified")}}).status,
            304);
}

}  // namespace
}  // namespace zv::api
