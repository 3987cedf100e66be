// The progress lines of one speed-test stage: at most one line every 2 s,
//
//   [speedtest] lan upload [TCP (direct)] 12.0/100.0 MiB 12% now 6.02 MiB/s avg 5.98 MiB/s
//
// with the bytes so far and the planned bytes (0 for a timed stage, which shows 0%), the rate
// since the last line and the rate since the stage began. Used only by the task that runs the
// stage, so it takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "p2p/speedtest/conn_detail.h"

namespace zv::speedtest {

class rateLogger {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using NowFn = std::function<Time()>;
  static constexpr std::chrono::seconds kEvery{2};

  rateLogger(LogFn log, std::string label, std::string stage, std::string transport,
             std::int64_t planned, NowFn now = {});

  // Counts the bytes and writes a line when 2 s have passed since the last one.
  void add(std::int64_t bytes);
  // Writes a line now.
  void emit(Time now);

 private:
  const LogFn log_;
  const std::string label_, stage_, transport_;
  const std::int64_t planned_;
  const NowFn now_;
  const Time start_;
  Time lastAt_;
  std::int64_t lastBytes_ = 0, bytes_ = 0;
};

}  // namespace zv::speedtest
