/*
 * Checks the log lines, HTTP answers and exit code that the process-level functions produce. Work
 * on detached threads cannot be joined from here, so the tests observe it through a captured log
 * and by polling with limits. The captured lines are shared by all tests, and each test calls
 * capture() first to start from an empty list.
 */
#include "platform/proc/proc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/http/client.h"
#include "core/http/server.h"

namespace zv::proc {
namespace {

std::mutex mu;
std::vector<std::string> lines;

void capture() {
  SetLogger([](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  std::lock_guard lk(mu);
  lines.clear();
}

// Polls up to 400 times, 10 ms apart, so it gives up after about four seconds but returns as soon
// as n lines are there.
bool waitForLines(size_t n) {
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lk(mu);
      if (lines.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Pprof, AnEmptyAddressStartsNothing) {
  capture();
  StartPprof("");
  // Gives a wrongly started thread time to log before the list is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lk(mu);
  EXPECT_TRUE(lines.empty());
}

TEST(Pprof, ABusyAddressLogsServingThenStopped) {
  capture();
  // Port 0 lets the system pick a free port. The listener stays in scope to the end of the test,
  // so the second bind must fail.
  auto taken = http::Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(taken);
  StartPprof(taken->addr());
  ASSERT_TRUE(waitForLines(2));
  std::lock_guard lk(mu);
  EXPECT_EQ(lines[0], "[pprof] serving on http://" + taken->addr() + "/debug/pprof/");
  EXPECT_TRUE(lines[1].starts_with("[pprof] server stopped: listen tcp " + taken->addr()))
      << lines[1];
  EXPECT_NE(lines[1].find("address already in use"), std::string::npos) << lines[1];
}

TEST(Pprof, ServesTheProcessFacts) {
  capture();
  // Find a free port, release it, and serve there.
  std::string addr;
  {
    auto l = http::Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = l->addr();
  }
  StartPprof(addr, {"-adminpass", "shown-in-place"});
  ASSERT_TRUE(waitForLines(1));
  http::ClientRequest req;
  req.url = "http://" + addr + "/debug/pprof/";
  // Room for a slow exchange (a busy machine, a sanitized build): the time-out is not tested.
  req.timeout = std::chrono::seconds(20);
  Result<http::ClientResponse> r = makeError("not tried");
  // The "serving" line is logged before the address is bound, so the first requests may be refused
  // and are tried again.
  for (int i = 0; i < 100; ++i) {
    r = http::fetch(req);
    if (r) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Threads: "), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("VmRSS: "), std::string::npos);
  // The command line is the one given, never this process's own.
  req.url = "http://" + addr + "/debug/pprof/cmdline";
  auto cmd = http::fetch(req);
  ASSERT_TRUE(cmd) << cmd.error().text;
  // The explicit length keeps the embedded NULs, where a plain literal would end at the first: 7+1
  // for the name, 10+1 and 14+1 for the arguments, 34 in total.
  EXPECT_EQ(cmd->body, std::string("zarvane\0-adminpass\0shown-in-place\0", 34));
}

TEST(Restart, ExitsWithOneUnderTheServiceManagerAfterTheHook) {
  capture();
  ::setenv("HALVIK_UNDER_SERVICE_MANAGER", "1", 1);
  bool closed = false;
  SetBeforeServiceExit([&] { closed = true; });
  int code = -1;
  // restartNow runs on this thread and the function passed in only stores the code, so the results
  // can be read right after the call.
  restartNow([&](int c) { code = c; });
  ::unsetenv("HALVIK_UNDER_SERVICE_MANAGER");
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(closed);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[update] exiting non-zero so the service manager restarts into the new binary");
}

}  // namespace
}  // namespace zv::proc
