/*
 * Tests the web layer from single helpers up to a running server. The early tests call handlers
 * directly with hand-made requests; the later ones build a WebShell from ShellFixture, whose
 * browser and output hooks append to vectors the tests can inspect. Tests that need a busy port
 * bind one themselves, and the last one serves a real request from a second thread. Lines sent to
 * the process log are read from a cursor taken beforehand, since that log is shared by the whole
 * process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "client/api/web.h"
#include "client/api/webshell.h"
#include "core/http/client.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/runtime/runtime.h"
#include "tests/support/files.h"

namespace zv::api {
namespace {

// Runs a handler in memory, without a socket. The request has no headers, body or remote address,
// so it looks like a plain local program rather than a browser.
http::Response callApi(const http::Handler& h, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  http::Response w;
  h(req, w);
  return w;
}

TEST(WriteJSON, EscapesHtmlAndEndsWithANewline) {
  http::Response w;
  // Set beforehand to show that writeJSON replaces an earlier content type.
  w.setHeader("Content-Type", "text/plain");
  writeJSON(w, json::Json{{"error", "a <b> & c\u2028"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 c\\u2028\"}\n");
}

TEST(RequirePost, AnswersOtherMethodsByTheRouteRule) {
  struct Case {
    PostOnly rule;
    int status;
    std::string allow, body;
  };
  // Only the first rule uses the 405 status and a fixed text. The two JSON rules answer 200 with
  // the caller's message and differ just in the Allow header.
  const Case cases[] = {
      {PostOnly::kPlain405, 405, "", "POST only\n"},
      {PostOnly::kJsonWithAllow, 200, "POST", "{\"error\":\"use POST to open a folder\"}\n"},
      {PostOnly::kJsonWithoutAllow, 200, "", "{\"error\":\"use POST to open a folder\"}\n"},
  };
  for (const auto& c : cases) {
    http::Request get;
    get.method = "GET";
    http::Response w;
    EXPECT_FALSE(requirePost(get, w, c.rule, "use POST to open a folder"));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header("Allow"), c.allow);
    EXPECT_EQ(w.body, c.body);
    http::Request post;
    post.method = "POST";
    // For a POST the helper must return true and leave the response body empty, so the route can
    // fill it.
    http::Response untouched;
    EXPECT_TRUE(requirePost(post, untouched, c.rule, "x"));
    EXPECT_TRUE(untouched.body.empty());
  }
}

TEST(ListenerWeb, BuildsTheTableInAreaOrder) {
  listenerWeb web;
  // Each route answers with its own path, so a body tells which route ran.
  auto add = [&](Area a, std::string path) {
    web.addArea(a, [path](listenerWeb&, std::vector<Route>& r) {
      r.push_back(
          {path, [path](const http::Request&, http::Response& w) { w.body = path; }, false});
    });
  };
  add(Area::kUsers, "/api/log");
  add(Area::kInfo, "/api/info");
  add(Area::kUsers, "/api/activity");
  std::vector<std::string> order;
  for (const auto& r : web.routes()) order.push_back(r.path);
  // The info route was added second but comes first, because areas are ordered before insertion.
  // Inside the users area the order of adding is kept: log, then activity.
  EXPECT_EQ(order, (std::vector<std::string>{"/api/info", "/api/log", "/api/activity"}));
  auto h = web.Handler();
  EXPECT_EQ(callApi(h, "GET", "/api/log").body, "/api/log");
  // A trailing slash makes a different path; routes match exactly.
  EXPECT_EQ(callApi(h, "GET", "/api/info/").status, 404);
}

// A shell with an open sign-in, no pages, a state folder of the test's own for the page mark,
// and a browser and standard streams that only record.
struct ShellFixture {
  test::ScratchDir dir{"webshell"};
  ManualClock clock;
  admin::SignIn signin{clock};
  std::vector<std::string> opened, out, err;

  // The hooks capture this and the door points at the fixture's sign-in, so the fixture must
  // outlive the shell it makes.
  WebShell make(std::string adminAddr, bool marks = true) {
    WebShellSettings s;
    s.adminAddr = std::move(adminAddr);
    if (marks) s.pageMarks = StatePaths::inFolder(dir.path().string());
    s.openBrowser = [this](std::string_view url) { opened.emplace_back(url); };
    s.out = [this](std::string_view l) { out.emplace_back(l); };
    s.err = [this](std::string_view l) { err.emplace_back(l); };
    FrontDoor door;
    door.signin = &signin;
    door.uiToken = "tok";
    return WebShell(std::move(s), door);
  }
};

TEST(WebShell, AnswersReadyItselfAndPassesTheRestToTheApi) {
  ShellFixture fx;
  http::Mux api;
  api.handle("/api/peers",
             [](const http::Request& req, http::Response& w) { w.body = "api " + req.path; });
  auto shell = fx.make("").Mux(api).handler();
  EXPECT_EQ(callApi(shell, "GET", "/api/ready").body, R"({"ready":true})");
  EXPECT_EQ(callApi(shell, "GET", "/api/peers").body, "api /api/peers");
  // The fixture's sign-in has no password, so the state reports "in" without a cookie.
  EXPECT_EQ(callApi(shell, "GET", "/api/admin/state").body,
            "{\"in\":true,\"locked\":false,\"pinned\":false}\n");
  EXPECT_EQ(callApi(shell, "GET", "/").status, 404);  // no pages without packs
}

TEST(PrebindListenerWebUI, FailsOnATakenConfiguredAddressWithoutFallingBack) {
  ShellFixture fx;
  // Port 0 lets the system pick a free port. The listener stays bound to the end of the test,
  // which keeps that address busy.
  auto taken = http::Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto shell = fx.make(taken->addr());
  EXPECT_FALSE(shell.prebindListenerWebUI().has_value());
  listenerWeb web;
  Runtime rt(1);
  // The failed prebind is passed on as nullopt, and the run must then report the configured
  // address as busy instead of trying another.
  auto st = shell.runListenerWebUI(Context::root(), rt.executor(), web, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "web UI listen: " + taken->addr() + " busy");
  EXPECT_TRUE(fx.out.empty());  // nothing announced
}

TEST(PrebindListenerWebUI, TakesAnyFreeLoopbackPortWhenTheDefaultIsBusy) {
  ShellFixture fx;
  auto taken = http::Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto shell = fx.make("");
  // Remembers where the process log stands, so that lines from earlier tests are not counted
  // below.
  auto before = proclog::Tail().Since(0, 0).next;
  // The busy address is given in place of the default one. With no configured address the shell
  // may move to another loopback port, which the same test with a configured address forbids.
  auto l = shell.prebindListenerWebUI(taken->addr());
  ASSERT_TRUE(l.has_value());
  EXPECT_NE(l->addr(), taken->addr());
  EXPECT_TRUE(l->addr().starts_with("127.0.0.1:"));
  auto page = proclog::Tail().Since(before, 0);
  ASSERT_EQ(page.lines.size(), 2u);
  EXPECT_EQ(page.lines[0].text, "[listener] " + taken->addr() +
                                    " is busy; taking any free port for the Zarvane UI instead");
  EXPECT_EQ(page.lines[1].text, "[listener] web UI: http://" + l->addr());
  EXPECT_TRUE(fx.opened.empty());  // binding alone announces nothing
}

TEST(Announce, LeavesARecentlyOpenTabToReconnect) {
  ShellFixture fx;
  // Marks are written with the system clock in whole seconds, not with the fixture's manual clock.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  struct Case {
    int64_t age;
    bool sameAddress;
    bool opens;
  };
  // A mark 60 s old on the same address keeps the browser closed, one 90 s old does not, and a 10
  // s old mark for another address does not count. The limit therefore lies above 60 s and at most
  // at 90 s.
  const Case cases[] = {{60, true, false}, {90, true, true}, {10, false, true}};
  for (const auto& c : cases) {
    auto shell = fx.make("127.0.0.1:0");
    auto l = shell.Prebind(kDefaultAdminAddr, "listener");
    ASSERT_TRUE(l);
    const std::string addr = l->addr();
    shell.writePageMark("http://" + (c.sameAddress ? addr : std::string("127.0.0.1:1")),
                        now - c.age);
    fx.opened.clear();
    fx.out.clear();
    auto before = proclog::Tail().Since(0, 0).next;
    shell.announce(l->addr(), "listener");
    EXPECT_EQ(fx.opened.size(), c.opens ? 1u : 0u) << c.age;
    // The ready line is printed in all three cases; only the opening of a tab depends on the mark.
    ASSERT_EQ(fx.out.size(), 1u);
    EXPECT_EQ(fx.out[0],
              "halvik listener web UI ready: http://" + addr + "  (open it in your browser)");
    auto page = proclog::Tail().Since(before, 0);
    bool reuseLogged =
        !page.lines.empty() &&
        page.lines.back().text ==
            "[listener] a browser page was open on http://" + addr +
                " a moment ago; leaving it to reconnect rather than opening another tab";
    EXPECT_EQ(reuseLogged, !c.opens) << c.age;
  }
}

TEST(Announce, ANetworkAddressAsksForTheSignInAndWarns) {
  ShellFixture fx;
  auto shell = fx.make("0.0.0.0:0");
  auto l = shell.Prebind(kDefaultAdminAddr, "listener");
  ASSERT_TRUE(l);
  shell.announce(l->addr(), "listener");
  ASSERT_EQ(fx.out.size(), 1u);
  EXPECT_EQ(fx.out[0],
            "halvik listener web UI ready on 0.0.0.0:0 \u2014 open http://<this machine's "
            "address>:0 and sign in with the management password");
  // The warning goes to the error stream in three lines, while the ready line stays on standard
  // output. No tab is opened and no page mark is left behind.
  EXPECT_EQ(fx.err.size(), 3u);
  EXPECT_TRUE(fx.opened.empty());
  EXPECT_FALSE(std::filesystem::exists(fx.dir.path() / "ui-page.json"));
}

TEST(NoteUIRequest, RewritesTheMarkAtMostOncePerHalfMinute) {
  ShellFixture fx;
  auto shell = fx.make("");
  auto mark = fx.dir.path() / "ui-page.json";
  // Whether these calls write a mark is left open; if they do, it must count as an open page. The
  // file is then removed, and as the next 200 calls follow within half a minute, a mark found
  // afterwards would be a second write.
  for (int i = 0; i < 200; ++i) shell.NoteUIRequest("http://127.0.0.1:34120");
  if (std::filesystem::exists(mark)) {
    EXPECT_TRUE(shell.pageProbablyOpen("http://127.0.0.1:34120"));
    std::filesystem::remove(mark);
  }
  for (int i = 0; i < 200; ++i) shell.NoteUIRequest("http://127.0.0.1:34120");
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(ServeOn, StopsWithoutErrorWhenTheContextEnds) {
  ShellFixture fx;
  auto shell = fx.make("127.0.0.1:0");
  auto l = shell.prebindListenerWebUI();
  ASSERT_TRUE(l);
  // Taken now because the listener is moved into the thread below.
  std::string base = "http://" + l->addr();
  auto ctx = Context::root();
  listenerWeb web;
  // Starts as an error, so the final check passes only if the run really returned success.
  Status served = makeError("not run");
  Runtime rt(1);
  std::thread t([&] { served = shell.runListenerWebUI(ctx, rt.executor(), web, std::move(l)); });
  http::ClientRequest req;
  req.url = base + "/api/ready";
  auto r = http::fetch(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, R"({"ready":true})");
  ctx->cancel();
  // The join must come before served is read, since the other thread writes it.
  t.join();
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace zv::api
