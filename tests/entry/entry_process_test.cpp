// Starts the program in a scratch folder and checks what a person would: exit codes and
// texts, the hand-over to a copy that answers, and a browser-mode run that serves the API,
// writes its logs, uploads its run log and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/http/client.h"
#include "core/http/server.h"
#include "core/json/gojson.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zv::test::Program;
using zv::test::ProgramDir;
using zv::test::slurp;

// A loopback HTTP server run on its own thread for the length of a test.
class Server {
 public:
  // Port 0 lets the system pick a free port, and binding happens here rather than on the thread,
  // so addr() already holds the real address when the constructor returns. The listener is moved
  // into the lambda, which is mutable so that it can move it on into serve().
  explicit Server(zv::http::Handler h) : ctx_(zv::Context::root()) {
    auto l = zv::http::Listener::bind("127.0.0.1:0");
    addr_ = l->addr();
    thread_ = std::thread(
        [this, l = std::move(*l), h]() mutable { (void)zv::http::serve(ctx_, std::move(l), h); });
  }
  // Cancelling the context is what lets serve() return, so it has to come before join(); the other
  // way round the join would wait on a server nobody has told to stop.
  ~Server() {
    ctx_->cancel();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }

 private:
  // The thread reads ctx_ through the captured `this`, so the object must stay at one address. The
  // declared destructor and the std::thread member together rule out copying and moving it.
  zv::ContextPtr ctx_;
  std::string addr_;
  std::thread thread_;
};

using zv::test::freeLoopbackAddr;
// A request that gets no answer comes back as an error and not as a status, so callers test the
// result itself before they look at `status`.
zv::Result<zv::http::ClientResponse> get(const std::string& url) {
  zv::http::ClientRequest r;
  r.url = url;
  r.timeout = zv::test::kRequestRoom;
  return zv::http::fetch(r);
}

TEST(Program, EndsEarlyWithTheRightCodesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // `out` has to equal the whole of standard output, while `errHas` only has to occur somewhere
    // in standard error. That is why some texts below stop partway through a sentence.
    std::string out, errHas;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {{"-ui", "foo"}, 2, "", "unknown -ui \"foo\" (valid: "},
      {{"-ui", "webui", "-adminaddr", "0.0.0.0:34122"},
       2,
       "",
       "halvik: -adminaddr 0.0.0.0:34122 puts the management interface on the network, where it "
       "can grant remote control, proxying and file access to whoever reaches it. Set a password: "
       "-adminpass, or better HALVIK_ADMINPASS in the environment so it does not show up in ps\n"},
      {{"-ui", "webui", "-adminaddr", "0.0.0.0:34122"},
       2,
       "",
       "halvik: the management password is 3 characters; use at least 6 (this endpoint is "
       "reachable and answers as fast as the network allows)\n",
       {{"HALVIK_ADMINPASS", "abc"}}},
      {{"-adminaddr", "127.0.0.1:0", "-adminpass", "short"},
       2,
       "",
       "halvik: the management password is 5 characters; use at least 6"},
      {{"-install", "-uninstall"},
       2,
       "",
       "halvik: -install and -uninstall do opposite things; pick one"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of zarvane:\n"},
      {{"-port", "x"}, 2, "", "invalid value \"x\" for flag -port: parse error"},
      {{"-h"}, 0, "", "Usage of zarvane:\n  -account string\n"},
  };
  for (const auto& c : cases) {
    ProgramDir s("zv_entry");
    auto env = c.env;
    // emplace() leaves an existing key alone, so a value set by the case itself would win over
    // these two defaults.
    env.emplace("HALVIK_STATE_DIR", s.state().string());
    env.emplace("BROWSER", "true");
    Program p(s.path(), c.args, env);
    ASSERT_TRUE(p.started());
    // The exit is awaited before the streams are compared, so both texts are complete by then.
    EXPECT_EQ(p.wait(), c.code) << c.args[0] << "\n" << p.err();
    EXPECT_EQ(p.out(), c.out) << c.args[0];
    EXPECT_NE(p.err().find(c.errHas), std::string::npos) << c.args[0] << ": " << p.err();
  }
}

// The other flags would install the program or fetch an update from a name under .invalid, which
// never resolves. Exit code 0, an empty error stream and no logs folder show that none of that was
// begun.
TEST(Program, VersionWinsOverEveryOtherFlag) {
  ProgramDir s("zv_entry");
  Program p(s.path(), {"-version", "-install", "-update", "https://example.invalid/x"},
            {{"HALVIK_STATE_DIR", s.state().string()}});
  ASSERT_EQ(p.wait(), 0);
  std::string out = p.out();
  EXPECT_TRUE(out.starts_with("v0.1.")) << out;
  // The sample only supplies a length: 5 characters of "v0.1.", 14 more and the newline make 20.
  // The 14 characters themselves are not compared, since they change from build to build.
  EXPECT_EQ(out.size(), std::string("v0.1.20260102030405\n").size()) << out;
  EXPECT_EQ(p.err(), "");
  EXPECT_FALSE(fs::exists(s.path() / "logs"));
}

TEST(Program, HandsOverToACopyThatAnswersAndWritesNoLogs) {
  Server copy([](const zv::http::Request& req, zv::http::Response& w) {
    if (req.path == "/api/ready") w.body = R"({"ready":true})";
  });
  ProgramDir s("zv_entry");
  Program p(s.path(), {"-ui", "webui", "-adminaddr", copy.addr()}, {{"BROWSER", "echo"}});
  ASSERT_EQ(p.wait(), 0) << p.err();
  std::string url = "http://" + copy.addr();
  EXPECT_NE(p.out().find("Zarvane is already running on this machine; opening " + url + "\n"),
            std::string::npos)
      << p.out();
  EXPECT_FALSE(fs::exists(s.path() / "logs"));
}

TEST(Program, ServesUploadsAndStopsOnTerminate) {
  // The log endpoint answers 405 on the batch path in the second round.
  for (bool batchRefused : {false, true}) {
    // The handler runs on the server's thread, so `mu` guards `posts`. Both are declared before
    // `endpoint` because locals are destroyed in reverse order: the server thread is joined while
    // they still exist.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> posts;
    Server endpoint([&](const zv::http::Request& req, zv::http::Response& w) {
      // A refused batch returns before it is recorded, so in the second round `posts` holds only
      // what was sent after falling back to the other path.
      if (batchRefused && req.path == "/logcenter/logs") {
        w.status = 405;
        return;
      }
      std::lock_guard lk(mu);
      posts.emplace_back(req.path, req.body);
    });
    ProgramDir s("zv_entry");
    std::string admin = freeLoopbackAddr();
    Program p(s.path(),
              {"-ui", "webui", "-adminaddr", admin, "-logweb", "http://" + endpoint.addr()},
              {{"HALVIK_STATE_DIR", s.state().string()}, {"BROWSER", "true"}});
    std::string base = "http://" + admin;
    // Starting from an error makes the loop ask at least once, and leaves something to test if the
    // program never answers.
    zv::Result<zv::http::ClientResponse> ready = zv::makeError("not asked");
    // 250 rounds of 20 ms give the program at least 5 seconds to come up; the loop ends at the
    // first 200.
    for (int i = 0; i < 250 && !(ready && ready->status == 200); ++i) {
      std::this_thread::sleep_for(20ms);
      ready = get(base + "/api/ready");
    }
    ASSERT_TRUE(ready) << p.err();
    EXPECT_EQ(ready->body, R"({"ready":true})");

    // A `since` that is not a number must not fail the request: the answer is still an object with
    // lines in it.
    auto first = get(base + "/api/log?since=abc");
    ASSERT_TRUE(first);
    auto j = zv::json::Parse(first->body);
    ASSERT_TRUE(j && j->is_object()) << first->body;
    ASSERT_FALSE((*j)["lines"].empty());
    auto next = (*j)["next"].get<uint64_t>();
    // Background tasks may still log while this runs: every answer holds only lines after
    // the one asked for, and once nothing new was logged the answer is empty with the same
    // "next".
    bool quiet = false;
    for (int i = 0; i < 50 && !quiet; ++i) {
      auto again = get(base + "/api/log?since=" + std::to_string(next));
      ASSERT_TRUE(again);
      auto a = zv::json::Parse(again->body);
      ASSERT_TRUE(a && a->is_object()) << again->body;
      if ((*a)["lines"].empty()) {
        EXPECT_EQ(again->body, "{\"lines\":[],\"next\":" + std::to_string(next) + "}\n");
        quiet = true;
        break;
      }
      // The lines are compared with the old `next`, which is moved on only afterwards. If 40 was
      // asked for, 41 passes and a repeated 40 fails.
      for (const auto& line : (*a)["lines"]) EXPECT_GT(line["seq"].get<uint64_t>(), next);
      next = (*a)["next"].get<uint64_t>();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(quiet) << "the log never went quiet";

    p.signal(SIGTERM);
    // Waiting for the exit comes before any file or post is examined, because the program goes on
    // logging and uploading while it stops.
    ASSERT_EQ(p.wait(), 0) << p.err();

    // The run log file and the session file.
    std::string logText;
    for (const auto& e : fs::directory_iterator(s.path() / "logs")) {
      if (e.path().filename().string().starts_with("halvik_zarvane_")) logText = slurp(e.path());
    }
    EXPECT_NE(logText.find("=== halvik started:"), std::string::npos);
    std::string session;
    for (const auto& e : fs::directory_iterator(s.path() / "logs" / "logcenter"))
      session = slurp(e.path());
    // The session file holds one JSON value per line, so only the text up to the first newline is
    // parsed. With no newline find() gives npos and substr() takes the whole text.
    auto firstEntry = zv::json::Parse(session.substr(0, session.find('\n')));
    ASSERT_TRUE(firstEntry);
    EXPECT_EQ((*firstEntry)["event"], "session.started");

    // The endpoint got the batch (or one post per entry), down to the last line.
    std::lock_guard lk(mu);
    ASSERT_FALSE(posts.empty());
    std::string all;
    for (const auto& [path, body] : posts) {
      EXPECT_EQ(path, batchRefused ? "/logcenter/log" : "/logcenter/logs");
      auto v = zv::json::Parse(body);
      ASSERT_TRUE(v) << body;
      // A batch is a JSON array, while the fallback path gets a single entry in each post.
      EXPECT_EQ(v->is_array(), !batchRefused);
      all += body;
    }
    EXPECT_NE(all.find("reporting.updated"), std::string::npos);
    // This line is logged only once the signal has arrived, so finding it among the posts shows
    // that the last entries were sent before the process ended.
    EXPECT_NE(all.find("[listener] stopping: terminated"), std::string::npos) << all;
  }
}

TEST(Program, RunsWithoutALogFileWhenTheLogsFolderCannotBeMade) {
  ProgramDir s("zv_entry");
  // A plain file of that name makes mkdir fail whatever rights the test runs with, which a
  // read-only folder would not do for root. The temporary stream closes at the end of the
  // statement, so the file is in place before the program starts.
  std::ofstream(s.path() / "logs") << "a file where the folder should be";
  std::string admin = freeLoopbackAddr();
  Program p(s.path(), {"-ui", "webui", "-adminaddr", admin},
            {{"HALVIK_STATE_DIR", s.state().string()}, {"BROWSER", "true"}});
  zv::Result<zv::http::ClientResponse> ready = zv::makeError("not asked");
  for (int i = 0; i < 250 && !(ready && ready->status == 200); ++i) {
    std::this_thread::sleep_for(20ms);
    ready = get("http://" + admin + "/api/ready");
  }
  ASSERT_TRUE(ready) << p.err();
  // SIGINT is used here where the test above uses SIGTERM; the stop line names the signal, hence
  // "interrupt" below and not "terminated".
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(), 0) << p.err();
  std::string err = p.err();
  EXPECT_NE(err.find("warning: no log file this run: cannot create the logs directory in " +
                     s.path().string() + ": mkdir logs: "),
            std::string::npos)
      << err;
  EXPECT_NE(
      err.find("logging to this stream only — no file was written under " + s.path().string()),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[listener] stopping: interrupt"), std::string::npos) << err;
  // The obstacle must survive: the program may not replace the user's file with a folder.
  EXPECT_TRUE(fs::is_regular_file(s.path() / "logs"));
}

}  // namespace
