/*
 * Keeps a running byte count for one stage and turns it into progress lines. Each add counts first
 * and emits once kEvery has passed since the last mark; emit measures from that mark and from the
 * start, then moves the mark.
 */
#include "p2p/speedtest/rate_logger.h"

#include <fmt/format.h>

#include "p2p/speedtest/speed_state.h"

namespace zv::speedtest {

rateLogger::rateLogger(LogFn log, std::string label, std::string stage, std::string transport,
                       std::int64_t planned, NowFn now)
    : log_(std::move(log)),
      label_(std::move(label)),
      stage_(std::move(stage)),
      transport_(std::move(transport)),
      planned_(planned),
      now_(now ? std::move(now) : NowFn([] { return std::chrono::steady_clock::now(); })),
      start_(now_()),
      lastAt_(start_) {}

void rateLogger::add(std::int64_t bytes) {
  bytes_ += bytes;
  const auto now = now_();
  if (now - lastAt_ >= kEvery) emit(now);
}

void rateLogger::emit(Time now) {
  if (log_) {
    constexpr double kMiB = 1048576.0;
    // A stage without a planned size would divide by zero.
    const double pct = planned_ > 0 ? static_cast<double>(bytes_) / planned_ * 100 : 0;
    log_(fmt::format(
        "[speedtest] {} {} [{}] {:.1f}/{:.1f} MiB {:.0f}% now {:.2f} MiB/s avg {:.2f} "
        "MiB/s",
        label_, stage_, transport_, static_cast<double>(bytes_) / kMiB,
        static_cast<double>(planned_) / kMiB, pct, MiBPerSecond(bytes_ - lastBytes_, now - lastAt_),
        MiBPerSecond(bytes_, now - start_)));
  }
  // Moved after the line is built, which needs the old values, and also when there is no log.
  lastAt_ = now;
  lastBytes_ = bytes_;
}

}  // namespace zv::speedtest
