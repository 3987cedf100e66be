#include "client/files/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <thread>

#include "core/base/fd_io.h"
#include "core/base/unique_fd.h"
#include "tests/support/files.h"

namespace zv::files {
namespace {

using namespace std::chrono_literals;

// Hands out the input in the given pieces; the clock moves `step` before each piece. An
// error text ends the input with that error instead of the end of input.
class PieceSource final : public ByteSource {
 public:
  PieceSource(ManualClock& clock, std::deque<std::size_t> pieces, std::chrono::milliseconds step,
              std::string error = {})
      : clock_(clock), pieces_(std::move(pieces)), step_(step), error_(std::move(error)) {}
  libp2p::Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    if (pieces_.empty()) {
      if (!error_.empty()) co_return makeError(Errc::kClosed, error_);
      co_return std::size_t{0};
    }
    clock_.advance(step_);
    std::size_t n = std::min(buf.size(), pieces_.front());
    if (n == pieces_.front()) {
      pieces_.pop_front();
    } else {
      pieces_.front() -= n;
    }
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(next_++);
    co_return n;
  }

 private:
  ManualClock& clock_;
  std::deque<std::size_t> pieces_;
  std::chrono::milliseconds step_;
  std::string error_;
  unsigned next_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  libp2p::Task<Status> write(std::span<const std::uint8_t> bytes) override {
    writes.push_back(bytes.size());
    data.insert(data.end(), bytes.begin(), bytes.end());
    co_return okStatus();
  }
  std::vector<std::uint8_t> data;
  std::vector<std::size_t> writes;
};

// Fails the write that would pass `limit` bytes in total; the writes before it succeed.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(std::size_t limit) : limit_(limit) {}
  libp2p::Task<Status> write(std::span<const std::uint8_t> bytes) override {
    if (written + bytes.size() > limit_) co_return makeError(Errc::kIo, "disk full");
    written += bytes.size();
    co_return okStatus();
  }
  std::size_t written = 0;

 private:
  std::size_t limit_;
};

// Counts what it hands out, so a test can see how far a copy read.
class CountingSource final : public ByteSource {
 public:
  libp2p::Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    read += buf.size();
    co_return buf.size();
  }
  std::size_t read = 0;
};

CopyResult run(ByteSink& dst, ByteSource& src, std::int64_t size, const Progress& p,
               const Clock& clock) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, CopyWithProgress(dst, src, size, p, clock),
                                 boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(CopyWithProgress, ReadsWholeChunksAndReportsInBatches) {
  ManualClock clock;
  // 1.5 MiB in 16 KiB pieces that arrive 1 ms apart.
  std::deque<std::size_t> pieces(96, 16 * 1024);
  PieceSource src(clock, pieces, 1ms);
  MemorySink dst;
  std::vector<std::uint64_t> reports;
  auto r = run(
      dst, src, 1536 * 1024, [&](std::uint64_t n) { reports.push_back(n); }, clock);
  ASSERT_TRUE(r.status.ok()) << r.status.error().text;
  EXPECT_EQ(r.copied, 1536u * 1024);
  EXPECT_EQ(dst.writes, (std::vector<std::size_t>{1024 * 1024, 512 * 1024}));
  ASSERT_EQ(reports.size(), 24u);  // every 64 KiB
  for (auto n : reports) EXPECT_EQ(n, 64u * 1024);
  for (std::size_t i = 0; i < dst.data.size(); ++i) {
    ASSERT_EQ(dst.data[i], static_cast<std::uint8_t>(i)) << i;
  }
}

TEST(CopyWithProgress, ASlowTrickleIsReportedEvery100Milliseconds) {
  ManualClock clock;
  PieceSource src(clock, std::deque<std::size_t>(10, 100), 60ms);
  MemorySink dst;
  std::vector<std::uint64_t> reports;
  auto r = run(
      dst, src, 1000, [&](std::uint64_t n) { reports.push_back(n); }, clock);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{200, 200, 200, 200, 200}));
}

TEST(CopyWithProgress, AnEarlyEndFailsAndKeepsWhatWasWritten) {
  ManualClock clock;
  std::deque<std::size_t> pieces(80, 16 * 1024);  // 1.25 MiB of a promised 2 MiB
  PieceSource src(clock, pieces, 0ms);
  MemorySink dst;
  std::uint64_t reported = 0;
  auto r = run(
      dst, src, 2 * 1024 * 1024, [&](std::uint64_t n) { reported += n; }, clock);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text, "unexpected EOF");
  EXPECT_EQ(r.copied, 1024u * 1024);
  EXPECT_EQ(reported, 1280u * 1024);  // counted as they arrived
}

TEST(CopyWithProgress, WithoutASizeCopiesToTheEndOrTheError) {
  ManualClock clock;
  PieceSource src(clock, {3, 4, 5}, 0ms);
  MemorySink dst;
  std::uint64_t reported = 0;
  auto r = run(
      dst, src, -1, [&](std::uint64_t n) { reported += n; }, clock);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.copied, 12u);
  EXPECT_EQ(reported, 12u);
  EXPECT_EQ(dst.writes, (std::vector<std::size_t>{3, 4, 5}));

  PieceSource broken(clock, {3}, 0ms, "stream reset");
  MemorySink dst2;
  auto r2 = run(dst2, broken, -1, {}, clock);
  ASSERT_FALSE(r2.status.ok());
  EXPECT_EQ(r2.status.error().text, "stream reset");
  EXPECT_EQ(r2.copied, 3u);
}

TEST(CopyWithProgress, AFailedWriteStopsTheReadingSoonAndReportsWhatWasWritten) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t failAfter;  // bytes the sink takes before its write fails
    std::size_t written;    // what the copy reports as written
  };
  for (const Case c : {Case{0, 0}, Case{3 * kMiB, 3 * kMiB}, Case{5 * kMiB + 10, 5 * kMiB}}) {
    ManualClock clock;
    CountingSource src;
    FailingSink dst(c.failAfter);
    auto r = run(dst, src, 64 * kMiB, {}, clock);
    ASSERT_FALSE(r.status.ok()) << c.failAfter;
    EXPECT_EQ(r.status.error().text, "disk full");
    EXPECT_EQ(r.copied, c.written);
    // Reading ends within the buffers in flight, not at the end of the 64 MiB.
    EXPECT_LE(src.read, c.written + 5 * kMiB) << c.failAfter;
  }
}

// On a pool, the reading and the writing side run on different threads at once; a sink that
// is slow now and then must still get every chunk whole and in order.
TEST(CopyWithProgress, OnAThreadPoolChunksArriveInOrder) {
  class SlowSink final : public ByteSink {
   public:
    libp2p::Task<Status> write(std::span<const std::uint8_t> bytes) override {
      if (++calls % 3 == 0) std::this_thread::sleep_for(2ms);
      data.insert(data.end(), bytes.begin(), bytes.end());
      co_return okStatus();
    }
    int calls = 0;
    std::vector<std::uint8_t> data;
  };
  ManualClock clock;
  std::deque<std::size_t> pieces(700, 13 * 1024);  // about 8.9 MiB in odd pieces
  PieceSource src(clock, pieces, 0ms);
  SlowSink dst;
  const std::int64_t size = 700 * 13 * 1024;
  boost::asio::thread_pool pool(4);
  auto f = boost::asio::co_spawn(pool, CopyWithProgress(dst, src, size, {}, clock),
                                 boost::asio::use_future);
  auto r = f.get();
  pool.join();
  ASSERT_TRUE(r.status.ok()) << r.status.error().text;
  EXPECT_EQ(r.copied, static_cast<std::uint64_t>(size));
  ASSERT_EQ(dst.data.size(), static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < dst.data.size(); ++i) {
    ASSERT_EQ(dst.data[i], static_cast<std::uint8_t>(i)) << i;
  }
}

// The pages of a file's range that are in the page cache; the range starts on a page.
std::size_t cachedPages(int fd, std::uint64_t from, std::size_t length) {
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
  if (map == MAP_FAILED) ADD_FAILURE() << "mmap: " << errnoError(errno).text;
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((length + page - 1) / page);
  EXPECT_EQ(::mincore(map, length, in.data()), 0);
  ::munmap(map, length);
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A long reception resumed at an odd length: every byte lands in order after the part's
// first bytes and goes into the digest, and the early part of it has left the page cache.
TEST(FileSink, ALongFileLandsWholeAndItsEarlyPartLeavesTheCache) {
  test::ScratchDir dir("filesink");
  const std::string path = (dir.path() / "a.part").string();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  const std::string head(3 * 1024 * 1024 + 123, 'h');
  ASSERT_TRUE(writeAllFd(fd.get(), head));
  const std::int64_t size = 72 * 1024 * 1024 + 5;
  ManualClock clock;
  PieceSource src(clock, std::deque<std::size_t>(size / 250'000 + 1, 250'000), 0ms);
  partfile::Xxh64 digest;
  FileSink sink(fd.get(), head.size(), &digest);
  const CopyResult r = run(sink, src, size, {}, clock);
  ASSERT_TRUE(r.status.ok()) << r.status.error().text;
  EXPECT_EQ(r.copied, static_cast<std::uint64_t>(size));

  // Before anything reads the file back: of the 32 MiB from 4 MiB on, little is cached.
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(fd.get(), &fs), 0);
  if (fs.f_type != TMPFS_MAGIC) {  // memory is all a tmpfs has; it cannot drop pages
    const std::size_t length = 32 * 1024 * 1024;
    EXPECT_LT(cachedPages(fd.get(), 4 * 1024 * 1024, length), length / 4096 / 10);
  }

  const std::string got = test::slurp(path);
  ASSERT_EQ(got.size(), head.size() + static_cast<std::size_t>(size));
  EXPECT_EQ(got.compare(0, head.size(), head), 0);
  std::string sent(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i);
  EXPECT_TRUE(std::string_view(got).substr(head.size()) == sent);
  partfile::Xxh64 want;
  want.update(sent);
  EXPECT_EQ(digest.digest(), want.digest());
}

// A sink on something other than a file (here a character device) writes as before.
TEST(FileSink, WhereWritingBehindIsNotOfferedLongWritesStillSucceed) {
  UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  CountingSource src;
  FileSink sink(fd.get(), 0);
  ManualClock clock;
  const std::int64_t size = 40 * 1024 * 1024;
  const CopyResult r = run(sink, src, size, {}, clock);
  ASSERT_TRUE(r.status.ok()) << r.status.error().text;
  EXPECT_EQ(r.copied, static_cast<std::uint64_t>(size));
}

}  // namespace
}  // namespace zv::files
