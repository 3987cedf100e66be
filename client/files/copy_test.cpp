#include "client/files/copy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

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

}  // namespace
}  // namespace zv::files
