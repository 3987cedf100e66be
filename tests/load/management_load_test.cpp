// The management port of the real program under a flood of idle connections and stalled
// uploads: it keeps running and answering, closes what is past its cap, cuts what stalls,
// and keeps request bodies out of memory.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "core/testing/eventually.h"
#include "tests/load/program_load.h"

namespace zv::load {
namespace {

using zv::test::eventually;

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(ManagementLoad, TwoThousandIdleConnectionsLeaveTheProgramRunningAndReady) {
  raiseOwnFileLimit();
  test::ProgramDir dir("zv_load_idle");
  ProgramRun run(dir, {});
  ASSERT_TRUE(run.program.started());
  ASSERT_TRUE(run.program.setOpenFileLimit(1024));
  ASSERT_TRUE(run.ready()) << run.program.err();

  Sockets idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connectTo(portOf(run.admin));
    ASSERT_GE(fd, 0) << "socket " << i;
    idle.fds.push_back(fd);
  }
  // Readiness answers quickly while they are open: the median of nine requests.
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = get(run.url("/api/ready"), 5s);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, R"({"ready":true})");
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[4], 100ms) << "median of /api/ready under 2,000 idle connections";
  std::cout << "/api/ready under 2,000 idle connections: median " << took[4].count()
            << " ms, slowest " << took[8].count() << " ms\n";
  EXPECT_TRUE(run.program.running());

  // Past the cap (128) the server closes the connections that wait longest...
  EXPECT_TRUE(eventually([&] { return closedByPeer(idle.fds) >= 2000 - 128; }, 20s))
      << closedByPeer(idle.fds);
  const auto capped = std::chrono::steady_clock::now();
  // ... and the rest once they have been idle for the time-out (4 s in this run).
  EXPECT_TRUE(eventually([&] { return closedByPeer(idle.fds) == 2000; }, 20s))
      << closedByPeer(idle.fds);
  std::cout << "the last 128 closed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - capped)
                   .count()
            << " ms after the rest\n";
  EXPECT_TRUE(run.program.running());
  EXPECT_TRUE(run.ready(5s));
  run.program.signal(SIGTERM);
  EXPECT_EQ(run.program.wait(), 0) << run.program.err();
}

// Sends the head and as much of the body as the socket takes without waiting, then stops.
void stallAfter(int fd, const std::string& head, std::size_t bodyBytes) {
  std::string wire = head;
  (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  static const std::string block(1 << 20, 'u');
  for (std::size_t sent = 0; sent < bodyBytes;) {
    const std::size_t n = std::min(block.size(), bodyBytes - sent);
    const ssize_t k = ::send(fd, block.data(), n, MSG_NOSIGNAL);
    if (k <= 0) break;  // full, refused or closed: the client stalls here
    sent += static_cast<std::size_t>(k);
  }
}

TEST(ManagementLoad, StalledUploadsHoldNoMemoryAndAreCutAfterTheBodyTimeOut) {
  test::ProgramDir dir("zv_load_body");
  ProgramRun run(dir, {}, {}, "2000");
  ASSERT_TRUE(run.program.started());
  ASSERT_TRUE(run.ready()) << run.program.err();
  const pid_t pid = run.program.pid();
  resetPeak(pid);
  const std::int64_t before = statusKiB(pid, "VmHWM:");
  ASSERT_GT(before, 0);

  // Eight 60 MiB uploads with a declared length, eight chunked ones, and eight small
  // declared bodies that stop half-way.
  Sockets conns;
  const unsigned short port = portOf(run.admin);
  const std::string declared =
      "POST /api/info HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n";
  const std::string chunked =
      "POST /api/info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string small = "POST /api/info HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    conns.fds.push_back(connectTo(port));
    conns.fds.push_back(connectTo(port));
    conns.fds.push_back(connectTo(port));
  }
  std::this_thread::sleep_for(100ms);  // let the non-blocking connects complete
  for (int i = 0; i < 8; ++i) {
    stallAfter(conns.fds[3 * i], declared, 60u << 20);
    std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    for (int k = 0; k < 60; ++k) {
      if (::send(conns.fds[3 * i + 1], chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    stallAfter(conns.fds[3 * i + 2], small, 200000);
  }
  // Every one is answered or cut: the long ones at once, the stalled small ones after the
  // body time-out (2 s in this run).
  EXPECT_TRUE(eventually([&] { return closedByPeer(conns.fds) == conns.fds.size(); }, 20s))
      << closedByPeer(conns.fds) << " of " << conns.fds.size();
  const std::int64_t peak = statusKiB(pid, "VmHWM:");
  EXPECT_LT(peak - before, 32 * 1024) << "the peak grew by " << (peak - before) << " KiB";
  std::cout << "24 stalled uploads: the peak resident size grew by " << (peak - before) << " KiB\n";
  EXPECT_TRUE(run.program.running());
  EXPECT_TRUE(run.ready(5s));
  run.program.signal(SIGTERM);
  EXPECT_EQ(run.program.wait(), 0) << run.program.err();
}

}  // namespace
}  // namespace zv::load
