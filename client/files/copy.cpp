#include "client/files/copy.h"

#include <memory>

#include "client/files/push_wire.h"
#include "core/base/fd_io.h"

namespace zv::files {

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
  std::uint64_t remaining = static_cast<std::uint64_t>(size);
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, remaining));
    std::size_t have = 0;
    while (have < want) {
      auto n = co_await src.readSome({buf.get() + have, want - have});
      if (!n) {
        out.status = std::move(n).error();
        break;
      }
      if (*n == 0) {
        out.status = makeError(Errc::kClosed, "unexpected EOF");
        break;
      }
      have += *n;
      report.arrived(*n);
    }
    if (!out.status) break;
    if (auto st = co_await dst.write({buf.get(), have}); !st) {
      out.status = std::move(st);
      break;
    }
    out.copied += have;
    remaining -= have;
  }
  report.flush();
  co_return out;
}

}  // namespace zv::files
