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

namespace zv::api {
namespace {

http::Response call(const http::Handler& h, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  http::Response w;
  h(req, w);
  return w;
}

TEST(WriteJSON, EscapesHtmlAndEndsWithANewline) {
  http::Response w;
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
    http::Response untouched;
    EXPECT_TRUE(requirePost(post, untouched, c.rule, "x"));
    EXPECT_TRUE(untouched.body.empty());
  }
}

TEST(ListenerWeb, BuildsTheTableInAreaOrder) {
  listenerWeb web;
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
  EXPECT_EQ(order, (std::vector<std::string>{"/api/info", "/api/log", "/api/activity"}));
  auto h = web.Handler();
  EXPECT_EQ(call(h, "GET", "/api/log").body, "/api/log");
  EXPECT_EQ(call(h, "GET", "/api/info/").status, 404);
}

TEST(WebShell, AnswersReadyItselfAndPassesTheRestToTheApi) {
  auto shell = Mux([](const http::Request& req, http::Response& w) { w.body = "api " + req.path; });
  EXPECT_EQ(call(shell, "GET", "/api/ready").body, R"({"ready":true})");
  EXPECT_EQ(call(shell, "GET", "/api/peers").body, "api /api/peers");
}

TEST(PrebindListenerWebUI, FailsOnATakenConfiguredAddressWithoutFallingBack) {
  ::setenv("BROWSER", "true", 1);
  auto taken = http::Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(taken);
  SetWebShellSettings({taken->addr(), false, false});
  EXPECT_FALSE(prebindListenerWebUI().has_value());
  listenerWeb web;
  Runtime rt(1);
  auto st = runListenerWebUI(Context::root(), rt.executor(), web, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "web UI listen: " + taken->addr() + " busy");
}

TEST(PrebindListenerWebUI, TakesAnyFreeLoopbackPortWhenTheDefaultIsBusy) {
  ::setenv("BROWSER", "true", 1);
  auto taken = http::Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(taken);
  SetWebShellSettings({"", false, false});
  auto before = proclog::Tail().Since(0, 0).next;
  auto l = prebindListenerWebUI(taken->addr());
  ASSERT_TRUE(l.has_value());
  EXPECT_NE(l->addr(), taken->addr());
  EXPECT_TRUE(l->addr().starts_with("127.0.0.1:"));
  auto page = proclog::Tail().Since(before, 0);
  ASSERT_EQ(page.lines.size(), 2u);
  EXPECT_EQ(page.lines[0].text, "[listener] " + taken->addr() +
                                    " is busy; taking any free port for the Zarvane UI instead");
  EXPECT_EQ(page.lines[1].text, "[listener] web UI: http://" + l->addr());
}

// A state folder of the test's own for the page mark, and a browser that only records.
struct PageMarkFixture {
  std::filesystem::path dir;
  std::vector<std::string> opened;
  PageMarkFixture() {
    dir = std::filesystem::temp_directory_path() /
          ("api_test_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    std::filesystem::create_directories(dir);
    SetStatePathHook([d = dir](std::string_view name) -> Result<std::string> {
      return (d / std::string(name)).string();
    });
    SetBrowserOpener([this](std::string_view url) { opened.emplace_back(url); });
  }
  ~PageMarkFixture() {
    SetStatePathHook(nullptr);
    SetBrowserOpener(nullptr);
    std::filesystem::remove_all(dir);
  }
};

TEST(Prebind, LeavesARecentlyOpenTabToReconnect) {
  PageMarkFixture fx;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  SetWebShellSettings({"127.0.0.1:0", false, false});
  struct Case {
    int64_t age;
    bool sameAddress;
    bool opens;
  };
  const Case cases[] = {{60, true, false}, {90, true, true}, {10, false, true}};
  for (const auto& c : cases) {
    // Bind first to learn the address, then mark it and bind the same address again.
    auto probe = http::Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(probe);
    std::string addr = probe->addr();
    probe = makeError("released");
    SetWebShellSettings({addr, false, false});
    writePageMark("http://" + (c.sameAddress ? addr : std::string("127.0.0.1:1")), now - c.age);
    fx.opened.clear();
    auto before = proclog::Tail().Since(0, 0).next;
    auto l = Prebind(kDefaultAdminAddr, "listener");
    ASSERT_TRUE(l);
    EXPECT_EQ(fx.opened.size(), c.opens ? 1u : 0u) << c.age;
    auto page = proclog::Tail().Since(before, 0);
    bool reuseLogged =
        !page.lines.empty() &&
        page.lines.back().text ==
            "[listener] a browser page was open on http://" + addr +
                " a moment ago; leaving it to reconnect rather than opening another tab";
    EXPECT_EQ(reuseLogged, !c.opens) << c.age;
  }
}

TEST(NoteUIRequest, RewritesTheMarkAtMostOncePerHalfMinute) {
  PageMarkFixture fx;
  auto mark = fx.dir / "ui-page.json";
  for (int i = 0; i < 200; ++i) NoteUIRequest("http://127.0.0.1:34120");
  if (std::filesystem::exists(mark)) {
    EXPECT_TRUE(pageProbablyOpen("http://127.0.0.1:34120"));
    std::filesystem::remove(mark);
  }
  for (int i = 0; i < 200; ++i) NoteUIRequest("http://127.0.0.1:34120");
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(ServeOn, StopsWithoutErrorWhenTheContextEnds) {
  ::setenv("BROWSER", "true", 1);
  SetWebShellSettings({"127.0.0.1:0", false, false});
  auto l = prebindListenerWebUI();
  ASSERT_TRUE(l);
  std::string base = "http://" + l->addr();
  auto ctx = Context::root();
  listenerWeb web;
  Status served = makeError("not run");
  Runtime rt(1);
  std::thread t([&] { served = runListenerWebUI(ctx, rt.executor(), web, std::move(l)); });
  http::ClientRequest req;
  req.url = base + "/api/ready";
  auto r = http::fetch(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, R"({"ready":true})");
  ctx->cancel();
  t.join();
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace zv::api
