// The server under load and bad input: the connection cap, the time-outs, bodies kept out of
// memory, streaming routes, HTTPS, the WebSocket hand-over and what every request carries.
#include "core/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/http/client.h"
#include "core/testing/eventually.h"

// Address and thread sanitizers keep shadow memory beside every allocation, so resident
// memory says nothing about what the server holds under them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZV_TEST_SHADOW_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_TEST_SHADOW_MEMORY 1
#endif
#ifdef ZV_TEST_SHADOW_MEMORY
// The stalled upload test reads this: under a sanitizer it still runs, but leaves out the check on
// peak memory.
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
namespace zv::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using zv::test::eventually;

// A server on two threads of its own, stopped when the fixture goes.
class Served {
 public:
  // The threads enter run() before the server exists; the work guard keeps run() from returning
  // while there is nothing to do yet.
  Served(Mux mux, ServerOptions opts) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    // Port 0 lets the kernel pick a free port, so the number has to be read from the listener
    // before it is moved into the server.
    auto l = Listener::bind("127.0.0.1:0");
    EXPECT_TRUE(l);
    port_ = l->port();
    auto s = Server::start(ioc_.get_executor(), std::move(*l), std::move(mux), std::move(opts));
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    // After a failed start server_ stays null. The destructor allows for that; server() does not.
    if (s) server_ = std::move(s).value();
  }
  // The order matters: stop() runs while both threads still drive the io_context, so work posted
  // there can finish. Only then are the guard and the context let go, and the threads joined,
  // since destroying a joinable std::thread ends the process.
  ~Served() {
    if (server_) server_->stop();
    server_.reset();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  Server& server() { return *server_; }
  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Declared before work_, which is built from it, and so destroyed after both the guard and the
  // server.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
};

// A plain client socket with a receive time-out.
class Raw {
 public:
  // connect() can succeed as soon as the kernel has queued the connection, before the server has
  // accepted it. Tests that need it in the server's table therefore poll connections().
  explicit Raw(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // The five seconds bound each single recv, not a whole readAll().
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Loops because the kernel may take only part of the data. With MSG_NOSIGNAL, a connection the
  // server has already closed gives false instead of a SIGPIPE that would end the test process.
  bool send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the server closes (or the receive time-out passes).
  std::string readAll() {
    // A close, a reset and the time-out all end the loop alike, with whatever came before. A test
    // that must tell them apart has to look at the content or at the time taken.
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    return got;
  }
  // True when the server closed the connection (a read ends without data or with a reset).
  bool closedByServer() {
    // Takes one byte off the stream if there is one and then gives false, so any unread answer
    // makes this fail. A receive time-out also gives false, as its errno is not ECONNRESET.
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

ClientRequest getRequest(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// Answers with method, path and body joined by spaces, so a GET without a body ends in a space:
// "GET /ok ". Registered at "/", it also answers paths such as /ok and /small that have no route
// of their own.
Mux echoMux() {
  Mux mux;
  mux.handle("/", [](const Request& req, Response& w) {
    w.body = req.method + " " + req.path + " " + req.body;
  });
  return mux;
}

// Fills the table first with idle connections and then with busy ones, to reach both outcomes of
// State::admit(). The lock, the flag and the counter are declared before the server because its
// handlers hold references to them.
TEST(ServerCap, AnIdleConnectionGivesWayAndBusyOnesGetARefusal) {
  ServerOptions o;
  o.maxConnections = 3;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  Mux mux = echoMux();
  mux.handle("/hold", [&](const Request&, Response& w) {
    // Counted before the wait, so holding == 3 means three handlers are blocked at once. Served
    // has only two io threads, so this can be reached only if handlers run on other threads.
    ++holding;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    w.body = "held";
  });
  Served s(mux, o);

  // Three idle connections fill the cap; each new request closes the oldest idle one.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Raw>(s.port()));
  // Waits until all three are in the table; otherwise the request below could find a free place
  // and close nobody.
  ASSERT_TRUE(eventually([&] { return s.server().connections() == 3; }));
  // The fourth connection: 3 entries less 0 evicted reaches the cap of 3, so admit() marks the
  // waiting entry with the earliest time, closes it and takes the new one in.
  auto r = fetch(getRequest(s.url("/ok")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "GET /ok ");
  EXPECT_TRUE(idle[0]->closedByServer());

  // Three requests that wait in their handler: a fourth connection is refused with 503.
  std::vector<std::thread> holders;
  // These also need places, and take them from the connections still waiting, oldest first. A
  // holder that has just been admitted is waiting too, but has a later time than the idle ones
  // left over.
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([&] {
      auto h = getRequest(s.url("/hold"));
      h.timeout = 10s;
      auto got = fetch(h);
      EXPECT_TRUE(got && got->body == "held");
    });
  }
  // Both halves are needed: every holder must be inside its handler, and the connections that gave
  // way must no longer be counted.
  ASSERT_TRUE(eventually([&] { return holding == 3 && s.server().connections() == 3; }));
  // Sends nothing. All entries are busy, so admit() finds none to close and the refusal comes
  // without a request.
  Raw extra(s.port());
  const std::string refusal = extra.readAll();
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503")) << refusal;
  EXPECT_TRUE(refusal.ends_with("too many connections\n")) << refusal;
  {
    // Set under the lock, so a handler between testing the flag and going to sleep cannot miss the
    // notification.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : holders) t.join();
}

TEST(ServerTimeouts, IdleHeadAndBodyWaitsEndTheConnection) {
  ServerOptions o;
  // One value for all three limits, so each case below ends after about the same time, whichever
  // limit applies to it.
  o.idleTimeout = o.headTimeout = o.bodyTimeout = 300ms;
  Served s(echoMux(), o);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"half a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf"},
  };
  for (const auto& c : cases) {
    Raw conn(s.port());
    ASSERT_TRUE(conn.connected());
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn.send(c.sent));
    }
    const auto start = std::chrono::steady_clock::now();
    // The connection is cut without any answer. readAll() would also return an empty string after
    // its own five seconds, so the limit of 4s below is what shows that the server did the
    // closing.
    EXPECT_EQ(conn.readAll(), "") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
  }
  // A kept-alive connection is closed once it has been idle for the time-out.
  Raw kept(s.port());
  // There is no Connection: close here, so the server keeps the connection after answering and
  // readAll() returns only when the idle time-out ends it.
  ASSERT_TRUE(kept.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = kept.readAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("GET /a ")) << answer;
  EXPECT_TRUE(eventually([&] { return s.server().connections() == 0; }));
}

TEST(ServerBodies, OrdinaryRoutesRefuseBodiesOverTheMemoryLimit) {
  ServerOptions o;
  o.maxBody = 1024;
  Served s(echoMux(), o);
  {
    Raw declared(s.port());
    // Declares 60 MiB but sends none of it, so the 413 has to come from the header alone.
    ASSERT_TRUE(declared.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n"));
    EXPECT_TRUE(declared.readAll().starts_with("HTTP/1.1 413")) << "declared";
  }
  {
    Raw chunked(s.port());
    ASSERT_TRUE(chunked.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // 400 is hexadecimal for 1024: the first chunk fills the limit exactly and the second goes
    // over it. No length is declared, so the server has to count as it reads.
    std::string piece = "400\r\n" + std::string(1024, 'a') + "\r\n";
    chunked.send(piece);
    chunked.send(piece);
    EXPECT_TRUE(chunked.readAll().starts_with("HTTP/1.1 413")) << "chunked";
  }
  auto post = getRequest(s.url("/small"));
  post.method = "POST";
  // Exactly the limit, which is still accepted.
  post.body = std::string(1024, 'b');
  auto r = fetch(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "POST /small " + post.body);
}

// Written by handlers on the server's threads and read by the test, so both take mu. fileThere[i]
// belongs to seen[i].
struct UploadLog {
  std::mutex mu;
  std::vector<Upload> seen;
  std::vector<bool> fileThere;
  std::size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

// The handler keeps a reference to log, so the log must outlive the server; the tests declare it
// first.
Mux uploadMux(UploadLog& log, std::string tempDir, std::uint64_t limit) {
  Mux mux;
  BodyRoute route;
  route.maxBody = limit;
  route.tempDir = std::move(tempDir);
  route.admit = [](const Request& head, Response& w) {
    if (head.query("refuse") != "1") return true;
    w.error(403, "not you");
    return false;
  };
  route.handler = [&log](const Request& req, Response& w) {
    const Upload& up = *req.upload;
    std::lock_guard lk(log.mu);
    // Notes the upload and whether its file exists while the handler still runs, because the file
    // is gone afterwards. An upload that failed gets here too, with the reason in its status.
    log.seen.push_back(up);
    log.fileThere.push_back(!up.path.empty() && fs::exists(up.path));
    w.body = up.status ? "stored " + std::to_string(up.size) : "failed: " + up.status.error().text;
  };
  mux.handleBody("/up", std::move(route));
  return mux;
}

TEST(ServerBodies, AStreamingRouteGetsItsBodyInAFileWithinItsOwnLimit) {
  // The process id keeps runs at the same time out of each other's directory, which matters for
  // the check that it ends up empty.
  const fs::path dir = fs::temp_directory_path() / ("zv-up-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  UploadLog log;
  ServerOptions o;
  o.maxBody = 16;  // the in-memory limit does not apply to streaming routes
  Served s(uploadMux(log, dir.string(), 3u << 20), o);

  auto post = getRequest(s.url("/up"));
  post.method = "POST";
  post.body = std::string(2u << 20, 'x');
  post.timeout = 10s;
  auto r = fetch(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "stored 2097152");

  // One byte over the route's 3 MiB. The handler still runs and its own text is the answer, so
  // this adds a second entry to the log.
  post.body = std::string((3u << 20) + 1, 'x');
  r = fetch(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "failed: the body is over the route's limit");

  // Turned away by admit before the handler, which is why the log below holds two uploads after
  // three requests.
  post.url = s.url("/up?refuse=1");
  r = fetch(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 403);

  std::lock_guard lk(log.mu);
  ASSERT_EQ(log.seen.size(), 2u);
  EXPECT_TRUE(log.fileThere[0]);
  EXPECT_EQ(log.seen[0].size, 2u << 20);
  EXPECT_EQ(log.seen[1].status.error().kind, Errc::kTooLarge);
  // The files went once their handlers had run.
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

// A sink of the route's own that counts what it took.
class CountingSink final : public BodySink {
 public:
  Status write(std::string_view bytes) override {
    taken += bytes.size();
    return {};
  }
  void finish(const Status& how) override { ended = how ? "whole" : how.error().text; }
  std::size_t taken = 0;
  std::string ended;
};

TEST(ServerBodies, ARoutesOwnSinkIsHandedToItsHandler) {
  Mux mux;
  BodyRoute route;
  route.maxBody = 1u << 20;
  route.sink = [](const Request&) { return std::make_unique<CountingSink>(); };
  route.handler = [](const Request& req, Response& w) {
    // A sink of another type, or none, gives null here and shows up as "no sink" in the answer.
    auto* sink = dynamic_cast<CountingSink*>(req.upload->sink.get());
    w.body = sink ? std::to_string(sink->taken) + " " + sink->ended : "no sink";
  };
  mux.handleBody("/own", std::move(route));

  // Calls the mux without a server: the body is already in req.body, and its 9 bytes must still
  // pass through the route's sink and its finish().
  Request req;
  req.method = "POST";
  req.path = "/own";
  req.body = "in memory";
  Response resp;
  mux.serve(req, resp);
  EXPECT_EQ(resp.body, "9 whole");

  Served s(std::move(mux), {});
  auto post = getRequest(s.url("/own"));
  post.method = "POST";
  post.body = std::string(300000, 'x');
  auto r = fetch(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "300000 whole");
}

// An unnamed file of `size` bytes, each byte its offset modulo 251.
std::string pattern(std::size_t size) {
  // 251 shares no factor with the powers of two used for buffer sizes, so a piece repeated or
  // skipped by such a size does not match the pattern.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}
UniqueFd patternFile(std::size_t size) {
  // A writable array, because mkstemp replaces the X's in place and unlink needs the resulting
  // name. The file then lives only as long as its descriptor.
  char name[] = "/tmp/zv-filebody-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ::unlink(name);
  const std::string bytes = pattern(size);
  EXPECT_EQ(::write(fd.get(), bytes.data(), size), static_cast<ssize_t>(size));
  return fd;
}

TEST(ServerBodies, AFileBodyIsSentFromTheFileAndHeadKeepsTheDeclaredLength) {
  constexpr std::size_t kSize = 700 * 1024;  // several pieces
  Mux mux;
  // ?from=&len= of the file; a length past its end promises bytes it does not have.
  mux.handle("/file", [](const Request& req, Response& w) {
    w.file = std::make_shared<FileBody>(
        FileBody{patternFile(kSize), std::stoll(req.query("from")), std::stoll(req.query("len"))});
  });
  mux.handle("/declared",
             [](const Request&, Response& w) { w.setHeader("Content-Length", "12345"); });
  mux.handle("/small", [](const Request&, Response& w) { w.body = "small"; });
  Served s(std::move(mux), {});
  // Sent last in every exchange. Its Connection: close ends readAll() without waiting for the
  // time-out, and its answer shows whether the connection outlived the requests before it.
  const std::string last = "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Everything the server sends for these requests, written at once.
  auto exchange = [&](const std::string& requests) {
    Raw c(s.port());
    EXPECT_TRUE(c.send(requests + last));
    return c.readAll();
  };
  // Gives the index of the first byte after a head, which is where the body or, after a HEAD, the
  // next response begins.
  auto headEnd = [](const std::string& text, std::size_t from = 0) {
    return text.find("\r\n\r\n", from) + 4;
  };

  // A range of the file, and the connection serves the next request after it.
  std::string got = exchange("GET /file?from=1000&len=600000 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::size_t body = headEnd(got);
  EXPECT_NE(got.find("Content-Length: 600000\r\n"), std::string::npos) << got.substr(0, body);
  EXPECT_EQ(got.substr(body, 600000), pattern(kSize).substr(1000, 600000));
  // The next status line must start right at byte 600000 of the body, so not one byte too many or
  // too few was sent.
  EXPECT_TRUE(got.substr(body + 600000).starts_with("HTTP/1.1 200 OK"))
      << got.substr(body + 600000, 40);
  EXPECT_TRUE(got.ends_with("small"));

  // A file shorter than promised ends the connection after its last byte.
  got = exchange("GET /file?from=700000&len=20000 HTTP/1.1\r\nHost: x\r\n\r\n");
  body = headEnd(got);
  EXPECT_NE(got.find("Content-Length: 20000\r\n"), std::string::npos);
  // The file has 716800 bytes, so from 700000 on only 16800 of the promised 20000 exist. Nothing
  // may follow them: the client would take the next response for the rest of this body.
  EXPECT_EQ(got.substr(body), pattern(kSize).substr(700000));

  // HEAD: the declared length and the file's length, and no body.
  got = exchange(
      "HEAD /declared HTTP/1.1\r\nHost: x\r\n\r\nHEAD /file?from=0&len=5000 "
      "HTTP/1.1\r\nHost: x\r\n\r\n");
  // Three heads lie back to back, since answers to HEAD have no body. A stray body byte after the
  // second would shift the start of the third and fail the last check.
  const std::size_t second = headEnd(got);
  const std::size_t third = headEnd(got, second);
  EXPECT_NE(got.substr(0, second).find("Content-Length: 12345\r\n"), std::string::npos) << got;
  EXPECT_NE(got.substr(second, third - second).find("Content-Length: 5000\r\n"), std::string::npos)
      << got;
  EXPECT_TRUE(got.substr(third).starts_with("HTTP/1.1 200 OK")) << got;
}

// Reads one number from the process status: field includes the colon, stoll skips the blanks after
// it and stops at the unit. Gives -1 when no line matches.
std::int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

TEST(ServerBodies, StalledLargeUploadsStayOutOfMemoryAndAreCut) {
  const fs::path dir = fs::temp_directory_path() / ("zv-stall-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  UploadLog log;
  ServerOptions o;
  o.bodyTimeout = 1500ms;
  // Each of the 8 connections sends 60 MiB of a declared 1 GiB and then stalls, so 480 MiB must go
  // to files rather than memory.
  constexpr std::uint64_t kSent = 60u << 20;
  Served s(uploadMux(log, dir.string(), 8ull << 30), o);
  {
    // On Linux, writing 5 here resets the peak resident size, VmHWM, to the current size. The
    // block closes the stream, so the write has happened before the value is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak below is counted from here
  }
  const std::int64_t before = statusKiB("VmHWM:");
  std::vector<std::unique_ptr<Raw>> conns;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) conns.push_back(std::make_unique<Raw>(s.port()));
  for (auto& c : conns) {
    senders.emplace_back([&c] {
      c->send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n");
      // One block shared by all senders: the clients live in the measured process, so a copy for
      // each would count towards the peak.
      static const std::string block(1u << 20, 'z');
      for (std::uint64_t sent = 0; sent < kSent; sent += block.size()) c->send(block);
    });
  }
  for (auto& t : senders) t.join();
  // Every byte sent reached its file while the uploads stall.
  auto stored = [&] {
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) total += fs::file_size(e.path());
    return total;
  };
  // The senders are done once the kernel has taken their bytes, which the server may not have read
  // yet, hence the polling.
  EXPECT_TRUE(eventually([&] { return stored() == 8 * kSent; }, 20s)) << stored();
  const std::int64_t peak = statusKiB("VmHWM:");
  if (!kShadowMemory) {
    // In KiB: the peak may grow by less than 32 MiB while 480 MiB pass through.
    EXPECT_LT(peak - before, 32 * 1024) << "peak grew by " << (peak - before) << " KiB";
  }
  // The body time-out cuts them: each handler hears why, and the files go.
  ASSERT_TRUE(eventually([&] { return log.count() == 8; }, 10s));
  // Holds only if no byte of an answer came first: the connection is cut although the handler has
  // run.
  for (auto& c : conns) EXPECT_TRUE(c->closedByServer());
  {
    std::lock_guard lk(log.mu);
    for (const auto& up : log.seen) EXPECT_EQ(up.status.error().kind, Errc::kTimeout);
  }
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dir); }));
  fs::remove_all(dir);
}

TEST(ServerRequests, CarryBothAddressesAndFiltersSeeEveryKind) {
  Mux mux;
  std::atomic<int> filtered{0};
  // Runs ahead of the routes, so a denied request gets its 401 even for a path that has no route.
  mux.filter([&](const Request& head, Response& w) {
    ++filtered;
    if (head.header("X-Deny").empty()) return true;
    w.error(401, "denied");
    return false;
  });
  mux.handle("/addr", [](const Request& req, Response& w) {
    w.body = req.remoteAddr + " " + req.localAddr + (req.tls ? " tls" : " plain") +
             (req.context ? " ctx" : "");
  });
  UploadLog log;
  // Added after the filter was set, and still covered by it.
  mux.add(uploadMux(log, "", 1024));
  Served s(mux, {});
  auto r = fetch(getRequest(s.url("/addr")));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;
  EXPECT_TRUE(r->body.ends_with(" 127.0.0.1:" + std::to_string(s.port()) + " plain ctx"))
      << r->body;
  for (const char* path : {"/addr", "/up", "/missing"}) {
    Raw c(s.port());
    c.send(std::string("POST ") + path +
           " HTTP/1.1\r\nHost: x\r\nX-Deny: 1\r\nConnection: close\r\nContent-Length: "
           "4\r\n\r\nbody");
    EXPECT_TRUE(c.readAll().starts_with("HTTP/1.1 401")) << path;
  }
  EXPECT_EQ(log.count(), 0u);  // the refused upload never reached its handler
  // One request to /addr that passed and three that were denied.
  EXPECT_EQ(filtered.load(), 4);
}

// A self-signed P-256 certificate for "localhost", written as PEM files.
void writeSelfSigned(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago, so a small difference between clocks does not matter, and for one
  // hour.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  // Points into the certificate, so the entry added below lands in it directly and name must not
  // be freed.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Signed last, since the signature covers every field set above.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and loading it needs no passphrase.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST(ServerTls, ServesHttpsFromTheGivenFilesAndPlainHttpFails) {
  const fs::path dir = fs::temp_directory_path() / ("zv-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  writeSelfSigned(dir / "cert.pem", dir / "key.pem");
  ServerOptions bad;
  bad.tls = TlsFiles{(dir / "missing.pem").string(), (dir / "key.pem").string()};
  {
    asio::io_context ioc;
    auto l = Listener::bind("127.0.0.1:0");
    // This io_context is never run, so the missing file has to be reported by start() itself, and
    // by name.
    auto refused = Server::start(ioc.get_executor(), std::move(*l), echoMux(), bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("missing.pem"), std::string::npos);
  }
  ServerOptions o;
  o.tls = TlsFiles{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  Mux mux;
  mux.handle("/", [](const Request& req, Response& w) { w.body = req.tls ? "secure" : "plain"; });
  Served s(mux, o);

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate is self-signed, so checking it against known authorities would fail the
  // handshake.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> tls(ioc, ctx);
  tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.port()});
  tls.handshake(asio::ssl::stream_base::client);
  namespace bhttp = boost::beast::http;
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/", 11};
  req.set(bhttp::field::host, "localhost");
  bhttp::write(tls, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(tls, buf, res);
  EXPECT_EQ(res.body(), "secure");

  Raw plain(s.port());
  plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server may close silently or send bytes of its TLS layer first; either passes, as long as
  // it is not an HTTP answer.
  EXPECT_FALSE(plain.readAll().starts_with("HTTP/1.1")) << "plain HTTP was answered";
  fs::remove_all(dir);
}

TEST(ServerWebSocket, AnAdmittedUpgradeIsHandedToItsSession) {
  Mux mux;
  UpgradeRoute route;
  // Decides on the head alone. What it sets on w when it agrees, here the subprotocol, is meant
  // for the answer to the handshake.
  route.admit = [](const Request& head, Response& w) {
    if (head.query("ticket") != "good") {
      w.error(403, "bad ticket");
      return false;
    }
    w.setHeader("Sec-WebSocket-Protocol", "binary");
    return true;
  };
  // Takes head and ws by value, so they live in the coroutine's frame across each co_await. A
  // failed read or write, such as after the client's close, ends the session.
  route.session = [](Request head, std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await ws->read();
      if (!m) co_return;
      // Echoes "?" if the head came without an address, so the ping check below also covers that
      // the head was handed over filled in.
      const std::string echo = head.remoteAddr.empty() ? "?" : m->data;
      if (auto st = co_await ws->write(echo, m->binary); !st) co_return;
    }
  };
  mux.handleUpgrade("/ws", std::move(route));
  Served s(mux, {});

  auto refused = fetch(getRequest(s.url("/ws?ticket=bad")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // An ordinary GET with a good ticket gets 400, while the bad one got 403: admit is asked before
  // the missing upgrade counts.
  auto plain = fetch(getRequest(s.url("/ws?ticket=good")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);

  asio::io_context ioc;
  boost::beast::websocket::stream<asio::ip::tcp::socket> client(ioc);
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.port()});
  // Asks for the same subprotocol that admit puts in its answer; the decorator runs on the
  // handshake request before it is sent.
  client.set_option(
      boost::beast::websocket::stream_base::decorator([](boost::beast::websocket::request_type& r) {
        r.set(boost::beast::http::field::sec_websocket_protocol, "binary");
      }));
  client.handshake("127.0.0.1", "/ws?ticket=good");
  client.binary(true);
  client.write(asio::buffer(std::string("ping")));
  boost::beast::flat_buffer buf;
  client.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "ping");
  // An upgraded connection stays in the table and counts towards the cap until its session ends.
  EXPECT_EQ(s.server().connections(), 1u);
  client.close(boost::beast::websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return s.server().connections() == 0; }));
}

}  // namespace
}  // namespace zv::http
