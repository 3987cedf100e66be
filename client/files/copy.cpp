#include "client/files/copy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "client/files/push_wire.h"
#include "core/base/fd_io.h"

namespace zv::files {

using namespace boost::asio::experimental::awaitable_operators;

libp2p::Task<Result<std::size_t>> StreamSource::readSome(std::span<std::uint8_t> buf) {
  co_return co_await s_.readSome(buf);
}

namespace {

constexpr std::uint64_t kBehindFrom = 16 * 1024 * 1024;
constexpr std::uint64_t kBehindStep = 8 * 1024 * 1024;
constexpr std::uint64_t kBehindKeep = 32 * 1024 * 1024;

}  // namespace

libp2p::Task<Status> FileSink::write(std::span<const std::uint8_t> bytes) {
  if (auto st = writeAllFd(fd_, bytes); !st) co_return st;
  written_ += bytes.size();
  if (auto st = writeBehind(); !st) co_return st;
  if (digest_) digest_->update(bytes);
  co_return okStatus();
}

// Ranges end on multiples of the step in the file, so the cache drops whole pages.
Status FileSink::writeBehind() {
  if (!behind_ || written_ - start_ < kBehindFrom) return okStatus();
  const std::uint64_t upTo = written_ / kBehindStep * kBehindStep;
  if (upTo <= handed_) return okStatus();
  Status st = startWriteback(fd_, handed_, upTo - handed_);
  handed_ = upTo;
  while (st && handed_ - dropped_ > kBehindKeep) {
    const std::uint64_t end = dropped_ / kBehindStep * kBehindStep + kBehindStep;
    st = settleAndForget(fd_, dropped_, end - dropped_);
    dropped_ = end;
  }
  if (!st && st.error().kind == Errc::kUnsupported) {
    behind_ = false;
    return okStatus();
  }
  return st;
}

namespace {

constexpr std::uint64_t kReportBytes = 64 * 1024;
constexpr auto kReportEvery = std::chrono::milliseconds(100);

// Gathers arrived bytes and hands them to the progress hook in the batches described above.
class Reporter {
 public:
  Reporter(const Progress& p, const Clock& c) : p_(p), c_(c), last_(c.steadyNow()) {}
  void arrived(std::uint64_t n) {
    pending_ += n;
    if (pending_ >= kReportBytes || c_.steadyNow() - last_ >= kReportEvery) flush();
  }
  void flush() {
    if (pending_ == 0) return;
    if (p_) p_(pending_);
    pending_ = 0;
    last_ = c_.steadyNow();
  }

 private:
  const Progress& p_;
  const Clock& c_;
  SteadyTime last_;
  std::uint64_t pending_ = 0;
};

struct Filled {
  Status status;
};

// Reads exactly buf.size() bytes; an early end is "unexpected EOF".
libp2p::Task<Filled> fill(ByteSource& src, std::span<std::uint8_t> buf, Reporter& report) {
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = co_await src.readSome(buf.subspan(have));
    if (!n) co_return Filled{std::move(n).error()};
    if (*n == 0) co_return Filled{makeError(Errc::kClosed, "unexpected EOF")};
    have += *n;
    report.arrived(*n);
  }
  co_return Filled{};
}

// Chunks in flight between the reading and the writing side of a sized copy: a write that
// stalls for a moment (a busy disk) does not stop the reading, and the next write can start
// as soon as one ends. The memory of a copy is kCopyChunks * kChunkSize.
constexpr std::size_t kCopyChunks = 4;

// Carries chunk lengths from the reader to the writer (0: no more chunks), and back the
// freeing of a buffer (1) or the writer's stop (0). The two sides may run on two threads.
using Handoff =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

// The reading and the writing side of a sized copy. Both go through the buffers in turn.
struct Pipeline {
  explicit Pipeline(const boost::asio::any_io_executor& ex)
      : filled(ex, kCopyChunks + 1), freed(ex, kCopyChunks) {
    for (auto& b : bufs) b = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  }
  std::array<std::unique_ptr<std::uint8_t[]>, kCopyChunks> bufs;
  Handoff filled;
  Handoff freed;
  Status readStatus;
  Status writeStatus;
  std::uint64_t written = 0;
};

libp2p::Task<void> readSide(Pipeline& p, ByteSource& src, std::uint64_t size, Reporter& report) {
  // Every buffer starts free.
  for (std::size_t i = 0; i < kCopyChunks; ++i) p.freed.try_send(boost::system::error_code{}, 1);
  std::uint64_t remaining = size;
  for (std::size_t k = 0; remaining > 0; ++k) {
    auto [ec, free] =
        co_await p.freed.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || free == 0) break;  // the writer stopped on an error
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, remaining));
    Filled filled = co_await fill(src, {p.bufs[k % kCopyChunks].get(), want}, report);
    if (!filled.status) {
      p.readStatus = std::move(filled.status);
      break;
    }
    p.filled.try_send(boost::system::error_code{}, want);
    remaining -= want;
  }
  p.filled.try_send(boost::system::error_code{}, 0);
}

libp2p::Task<void> writeSide(Pipeline& p, ByteSink& dst) {
  for (std::size_t k = 0;; ++k) {
    auto [ec, n] =
        co_await p.filled.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || n == 0) co_return;
    if (auto st = co_await dst.write({p.bufs[k % kCopyChunks].get(), n}); !st) {
      p.writeStatus = std::move(st);
      p.freed.try_send(boost::system::error_code{}, 0);
      co_return;
    }
    p.written += n;
    p.freed.try_send(boost::system::error_code{}, 1);
  }
}

}  // namespace

libp2p::Task<CopyResult> CopyWithProgress(ByteSink& dst, ByteSource& src, std::int64_t size,
                                          Progress progress, const Clock& clock) {
  Reporter report(progress, clock);
  CopyResult out;
  if (size < 0) {
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
    for (;;) {
      auto n = co_await src.readSome({buf.get(), kChunkSize});
      if (!n) {
        out.status = std::move(n).error();
        break;
      }
      if (*n == 0) break;
      report.arrived(*n);
      if (auto st = co_await dst.write({buf.get(), *n}); !st) {
        out.status = std::move(st);
        break;
      }
      out.copied += *n;
    }
    report.flush();
    co_return out;
  }
  Pipeline p(co_await boost::asio::this_coro::executor);
  co_await (readSide(p, src, static_cast<std::uint64_t>(size), report) && writeSide(p, dst));
  report.flush();
  out.copied = p.written;
  out.status = !p.writeStatus ? std::move(p.writeStatus) : std::move(p.readStatus);
  co_return out;
}

}  // namespace zv::files
