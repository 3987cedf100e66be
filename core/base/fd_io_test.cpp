/*
 * Runs writeAllFd against real pipes and bad descriptors, covering short writes, a closed reader
 * and an empty buffer.
 */
#include "core/base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace zv {
namespace {

struct Pipe {
  // -1 marks an end the test has closed itself, so the destructor does not close that number
  // again.
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
};

TEST(WriteAllFd, WritesMoreThanOnePipeBufferInFull) {
  // Larger than a pipe's buffer, so the writes come back short and must continue.
  std::string big(1 << 20, '\0');
  // The i / 251 term shifts the pattern between blocks: byte 0 is 0 but byte 256 is 1, so a lost
  // or repeated block shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  Pipe p;
  std::string got;
  // Must drain while the main thread writes, or the full pipe would block writeAllFd for good.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p.rd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  });
  const auto st = writeAllFd(p.wr, big);
  ::close(p.wr);
  p.wr = -1;
  // Closing the write end gave the reader its end of file, so this returns.
  reader.join();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(got, big);
}

TEST(WriteAllFd, ReportsTheSystemErrorWithoutContext) {
  Pipe p;
  ::close(p.rd);
  p.rd = -1;
  const std::uint8_t bytes[] = {1, 2, 3};
  // SIGPIPE would end the test process; a closed reader must come back as EPIPE.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const auto st = writeAllFd(p.wr, std::span<const std::uint8_t>(bytes));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, Errc::kClosed);
  EXPECT_EQ(st.error().text, "broken pipe");

  const auto bad = writeAllFd(-1, std::string_view("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "bad file descriptor");
}

TEST(WriteAllFd, WritesNothingForAnEmptyBufferEvenToABadDescriptor) {
  EXPECT_TRUE(writeAllFd(-1, std::string_view()));
}

}  // namespace
}  // namespace zv
