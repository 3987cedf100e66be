#include "client/files/copy.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>

#include "client/files/push_wire.h"
#include "core/base/fd_io.h"

namespace zv::files {

using namespace boost::asio::experimental::awaitable_operators;

libp2p::Task<Result<std::size_t>> StreamSource::readSome(std::span<std::uint8_t> buf) {
  co_return co_await s_.readSome(buf);
}

libp2p::Task<Status> FileSink::write(std::span<const std::uint8_t> bytes) {
  if (auto st = writeAllFd(fd_, bytes); !st) co_return st;
  if (digest_) digest_->update(bytes);
  co_return okStatus();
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

// Writes a chunk after leaving the current thread: the caller's read of the next chunk starts
// at once, and the write (a blocking system call, and the digest) runs on another thread of
// the executor when one is free, instead of before that read.
libp2p::Task<Status> writeBeside(ByteSink& dst, std::span<const std::uint8_t> bytes) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return co_await dst.write(bytes);
}

}  // namespace

libp2p::Task<CopyResult> CopyWithProgress(ByteSink& dst, ByteSource& src, std::int64_t size,
                                          const Progress& progress, const Clock& clock) {
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  Reporter report(progress, clock);
  CopyResult out;
  if (size < 0) {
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
  // Two buffers: while one chunk is written (on another pool thread when the executor has
  // one), the next one is read, so a slow disk and the network overlap.
  auto spare = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  std::uint8_t* cur = buf.get();
  std::uint8_t* next = spare.get();
  std::uint64_t remaining = static_cast<std::uint64_t>(size);
  std::span<const std::uint8_t> written;  // the chunk being written, empty when none
  while (remaining > 0 || !written.empty()) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, remaining));
    Filled filled;
    Status wrote;
    if (written.empty()) {
      filled = co_await fill(src, {cur, want}, report);
    } else if (want == 0) {
      wrote = co_await dst.write(written);
    } else {
      auto both = writeBeside(dst, written) && fill(src, {cur, want}, report);
      std::tie(wrote, filled) = co_await std::move(both);
    }
    if (!wrote) {
      out.status = std::move(wrote);
      break;
    }
    out.copied += written.size();
    written = {};
    if (!filled.status) {
      out.status = std::move(filled.status);
      break;
    }
    if (want == 0) break;
    remaining -= want;
    written = {cur, want};
    std::swap(cur, next);
  }
  report.flush();
  co_return out;
}

}  // namespace zv::files
