/*
 * Checks address splitting, query decoding and Mux routing directly, and runs the client against
 * the server over loopback. The server tests bind port 0, note the address the kernel gave, and
 * move the Listener into a thread that runs serve(). The test's own thread then sends requests
 * with fetch() or a raw socket, cancels the context and joins. The join has to come before the
 * locals that the thread's lambda captures by reference go away.
 */
#include "core/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/http/client.h"
#include "core/http/server.h"

namespace zv::http {
namespace {

// The default leaves room for a slow exchange (a busy machine, a sanitized build); tests of
// the time-out pass their own.
ClientRequest get(std::string url, int timeoutMs = 20000) {
  // Only fills in a request; nothing is sent until fetch() gets it, so a test can still change the
  // method, body or maxBody.
  ClientRequest r;
  r.url = std::move(url);
  r.timeout = std::chrono::milliseconds(timeoutMs);
  return r;
}

TEST(SplitHostPort, FollowsGoRules) {
  struct Case {
    std::string_view in;
    std::string host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:34120", "127.0.0.1", "34120", ""},
      {"[::1]:34120", "::1", "34120", ""},
      {":80", "", "80", ""},
      {"localhost:", "localhost", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    // An empty error column marks a case that must parse; the ASSERT ends the test before a failed
    // result could be dereferenced.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

TEST(Request, ReadsTheFirstDecodedQueryValue) {
  Request r;
  // A malformed escape such as "%zz" is expected back unchanged, and a key without "=" reads the
  // same as a missing key: both give an empty string.
  r.rawQuery = "since=12&since=13&q=a+b%2Fc&bad=%zz&empty";
  EXPECT_EQ(r.query("since"), "12");
  EXPECT_EQ(r.query("q"), "a b/c");
  EXPECT_EQ(r.query("bad"), "%zz");
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_EQ(r.query("missing"), "");
}

TEST(Mux, RoutesExactPathsAndLongestPrefix) {
  Mux mux;
  auto tag = [](std::string t) { return [t](const Request&, Response& w) { w.body = t; }; };
  mux.handle("/api/", tag("api"));
  mux.handle("/api/ready", tag("ready"));
  mux.handle("/api/admin/", tag("admin"));
  mux.handle("/exact", tag("exact"));
  struct Case {
    std::string path, body;
    int status;
  };
  // "/api/admin/x" lies under both "/api/" and "/api/admin/", and the longer one must win.
  // "/exact" has no trailing slash, so it must not cover "/exact/".
  const Case cases[] = {
      {"/api/ready", "ready", 200},
      {"/api/peers", "api", 200},
      {"/api/admin/x", "admin", 200},
      {"/exact", "exact", 200},
      {"/exact/", "404 page not found\n", 404},
      {"/", "404 page not found\n", 404},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = c.path;
    Response resp;
    mux.serve(req, resp);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

TEST(Server, AnswersRequestsUntilTheContextIsCancelled) {
  auto l = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().text;
  // The address is copied out here because the Listener is moved into the thread below. The port
  // is already listening, so a fetch() that comes before the accept loop runs waits in the queue.
  std::string base = "http://" + l->addr();
  ASSERT_NE(l->port(), 0);
  auto ctx = Context::root();
  Status served;
  std::thread t([&, l = std::move(*l)]() mutable {
    served = serve(ctx, std::move(l), [](const Request& req, Response& w) {
      w.setHeader("Content-Type", "application/json");
      if (req.path == "/throws") throw std::runtime_error("handler fault");
      w.status = req.path == "/teapot" ? 418 : 200;
      w.body = req.method + " " + req.path + " " + req.query("a") + " " + req.body;
    });
  });
  // The answer shows each part decoded: "/x%20y?a=1" arrives as path "/x y" and a = "1", giving
  // "POST /x y 1 hello".
  auto post = get(base + "/x%20y?a=1");
  post.method = "POST";
  post.body = "hello";
  auto r = fetch(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /x y 1 hello");
  auto teapot = get(base + "/teapot");
  // The handler's text starts "GET /teapot"; a limit of 5 must cut it to "GET /" and still count
  // as a successful fetch.
  teapot.maxBody = 5;
  r = fetch(teapot);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "GET /");

  auto fault = fetch(get(base + "/throws"));
  ASSERT_TRUE(fault) << fault.error().text;
  EXPECT_EQ(fault->status, 500);

  // The join comes before `served` is read, since the other thread writes it when serve() returns.
  ctx->cancel();
  t.join();
  EXPECT_TRUE(served);
  auto after = fetch(get(base + "/", 500));
  EXPECT_FALSE(after);
}

TEST(Server, ToleratesBadRequestsAndAnswersExpectContinue) {
  auto l = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = l->addr();
  auto ctx = Context::root();
  std::thread t([&, l = std::move(*l)]() mutable {
    (void)serve(ctx, std::move(l), [](const Request& req, Response& w) { w.body = req.body; });
  });
  // Raw exchanges over a plain socket, one per case.
  auto exchange = [&](const std::string& wire) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The sending side is shut down after the request, but the answer can still be read. The loop
    // below collects it until the server closes, so every case needs an exchange that ends the
    // connection.
    EXPECT_EQ(::send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  };
  EXPECT_TRUE(exchange("NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request"));
  std::string cont = exchange(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\nhi");
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << cont;
  EXPECT_TRUE(cont.ends_with("\r\n\r\nhi")) << cont;
  ctx->cancel();
  t.join();
}

TEST(Listener, ReportsABusyAddress) {
  auto a = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(a);
  // `a` is still alive and holds the port, which is what makes this second bind fail.
  auto b = Listener::bind(a->addr());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, Errc::kExists);
  EXPECT_NE(b.error().text.find("address already in use"), std::string::npos) << b.error().text;
}

TEST(Fetch, FailsFastOnARefusedConnectionAndTimesOutOnASilentServer) {
  auto l = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Kept as text because `l` is replaced later. The replacement is bound while the first port is
  // still held, so it cannot get the same number, and the saved address is then left without a
  // listener.
  std::string addr = l->addr();
  // Bound but never accepting: the connection is queued and no answer ever comes.
  auto r = fetch(get("http://" + addr + "/", 200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Errc::kTimeout);
  *l = std::move(*Listener::bind("127.0.0.1:0"));  // frees the first port
  r = fetch(get("http://" + addr + "/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("dial tcp " + addr), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace zv::http
