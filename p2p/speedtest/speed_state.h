// The live state of a two-way speed test and the list of its past results.
//
// A State follows one run at a time through the stages "upload" -> "download" -> "done"
// (or "failed"), turns progress reports into rates (MiB/s: bytes / 1,048,576 / seconds),
// and keeps the last 50 results, newest first. A run records only its own rates: starting
// one clears the last run's, and a failure before any stage began records nothing. Every operation
// takes the state's lock, so any thread may read a Snapshot or the History while a test runs. The
// clock is injected so that rates and records can be checked without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zv::speedtest {

using WallClock = std::chrono::system_clock;
using NowFn = std::function<WallClock::time_point()>;

inline constexpr std::size_t kHistoryLimit = 50;

// bytes / MiB / seconds; 0 when the time is under one nanosecond.
double MiBPerSecond(std::int64_t bytes, std::chrono::nanoseconds elapsed);

struct DirectionMetrics {
  double CurrentMib = 0, SmoothMib = 0, StageAvgMib = 0, FinalAvgMib = 0, PeakMib = 0;
};

struct Record {
  std::int64_t ID = 0;
  WallClock::time_point When;
  std::string Peer, Host, Path, Transport, Relay;
  std::int64_t Bytes = 0;
  double UpMib = 0, DownMib = 0;
  std::chrono::nanoseconds Duration{0};
  std::string Note;
};

struct StateSnapshot {
  bool active = false;
  std::string path, stage, note, transport;
  std::int64_t stageTotal = 0, stageDone = 0, overallTotal = 0, overallDone = 0;
  DirectionMetrics upload, download;
  std::chrono::nanoseconds elapsed{0}, stageDur{0}, stageElapsed{0}, overallDur{0};
};

class State {
 public:
  // A state with the note "idle" and an overall total of twice `testSize`.
  explicit State(std::int64_t testSize, NowFn now = {});

  void BeginUpload(const std::string& label, std::int64_t size);
  void BeginStage(const std::string& label, const std::string& stage, std::int64_t stageTotal,
                  std::int64_t overallDone);
  void BeginTimed(std::chrono::nanoseconds stageLen, std::chrono::nanoseconds runLen);
  void AddProgress(std::int64_t bytes);
  void FinishStage(const std::string& note);
  void SetStageFinal(bool upload, double rate);
  void Complete(const std::string& label);
  void Fail(const std::string& label, const std::string& message);

  void SetPeer(std::string peer, std::string host);
  void SetTransport(std::string label);
  void SetRelay(std::string hop);
  void SetOverallTotal(std::int64_t bytes);

  StateSnapshot Snapshot() const;
  std::vector<Record> History() const;
  // Replaces the results with the first 50 of `records`; later ids continue after the
  // highest one among them.
  void LoadHistory(std::vector<Record> records);

 private:
  void recordLocked(const std::string& note);
  std::chrono::nanoseconds elapsedLocked(WallClock::time_point now) const;
  std::chrono::nanoseconds stageElapsedLocked(WallClock::time_point now) const;
  void stopRatesLocked();
  DirectionMetrics* metricsLocked();

  const NowFn now_;
  mutable std::shared_mutex mu_;  // guards every field below
  bool active_ = false;
  bool runOpen_ = false;  // a stage began since the last Complete or Fail
  std::string path_, stage_, note_ = "idle", transport_, relay_, peer_, peerHost_;
  std::int64_t stageTotal_ = 0, stageDone_ = 0, overallTotal_ = 0, overallDone_ = 0;
  std::int64_t sampleBytes_ = 0;
  WallClock::time_point stageStarted_{}, sampleStart_{}, totalStarted_{}, finishedAt_{};
  DirectionMetrics upload_, download_;
  std::vector<Record> history_;
  std::int64_t nextID_ = 0;
  std::chrono::nanoseconds stageDur_{0}, overallDur_{0};
};

}  // namespace zv::speedtest
