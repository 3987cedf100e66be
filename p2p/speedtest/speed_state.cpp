/*
 * Turns the byte counts reported by a running test into rates for each direction and, when the run
 * ends, into one history record. The expected order is BeginUpload, AddProgress, FinishStage,
 * BeginStage for the download, the same reports again, then Complete or Fail. The stage name
 * decides which direction's metrics a report changes. Public operations take the lock themselves
 * and the Locked helpers assume it is held, since the mutex is not recursive.
 */
#include "p2p/speedtest/speed_state.h"

#include <algorithm>
#include <mutex>

namespace zv::speedtest {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

double MiBPerSecond(std::int64_t bytes, nanoseconds elapsed) {
  if (elapsed < 1ns) return 0;
  return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(elapsed).count();
}

State::State(std::int64_t testSize, NowFn now)
    : now_(now ? std::move(now) : NowFn([] { return WallClock::now(); })),
      overallTotal_(testSize * 2) {}

DirectionMetrics* State::metricsLocked() {
  // The match is exact: under another stage name bytes are still counted, but no rates are kept.
  if (stage_ == "upload") return &upload_;
  if (stage_ == "download") return &download_;
  return nullptr;
}

void State::BeginUpload(const std::string& label, std::int64_t size) {
  {
    // A new run: the last run's download rate must not be recorded with this one.
    std::unique_lock lock(mu_);
    download_ = DirectionMetrics{};
  }
  // The block above must end first, because both calls below take the same lock. BeginStage clears
  // the upload metrics.
  SetOverallTotal(size * 2);
  BeginStage(label, "upload", size, 0);
}

void State::BeginStage(const std::string& label, const std::string& stage, std::int64_t stageTotal,
                       std::int64_t overallDone) {
  std::unique_lock lock(mu_);
  const auto now = now_();
  active_ = true;
  runOpen_ = true;
  path_ = label;
  stage_ = stage;
  note_ = "running";
  stageTotal_ = stageTotal;
  stageDone_ = 0;
  overallDone_ = overallDone;
  // A run clock already started survives only a non-zero count: a download begun with 1 MiB done
  // is timed together with its upload, one begun with 0 is timed alone.
  if (overallDone == 0 || totalStarted_ == WallClock::time_point{}) totalStarted_ = now;
  finishedAt_ = {};
  stageStarted_ = now;
  // A zero start means that no sample is open; the next AddProgress opens one.
  sampleStart_ = {};
  sampleBytes_ = 0;
  if (auto* m = metricsLocked()) *m = DirectionMetrics{};
}

void State::BeginTimed(nanoseconds stageLen, nanoseconds runLen) {
  std::unique_lock lock(mu_);
  // The lengths are only handed on to snapshots; nothing here ends a stage when they have passed.
  stageDur_ = stageLen;
  overallDur_ = runLen;
}

void State::AddProgress(std::int64_t bytes) {
  std::unique_lock lock(mu_);
  // Progress arriving after Complete or Fail is dropped, so a finished run's totals stay fixed.
  if (!active_) return;
  stageDone_ += bytes;
  overallDone_ += bytes;
  auto* m = metricsLocked();
  if (!m) return;
  const auto now = now_();
  sampleBytes_ += bytes;
  if (sampleStart_ == WallClock::time_point{}) sampleStart_ = now;
  if (now - sampleStart_ >= 500ms) {
    const double rate = MiBPerSecond(sampleBytes_, now - sampleStart_);
    m->CurrentMib = rate;
    // Zero means no earlier sample, so the first rate is taken whole and each later one weighs a
    // fifth. The peak follows the smoothed rate, which keeps one short burst from setting it.
    m->SmoothMib = m->SmoothMib == 0 ? rate : 0.8 * m->SmoothMib + 0.2 * rate;
    m->PeakMib = std::max(m->PeakMib, m->SmoothMib);
    sampleStart_ = now;
    sampleBytes_ = 0;
  }
  if (stageStarted_ != WallClock::time_point{} && stageStarted_ < now)
    m->StageAvgMib = MiBPerSecond(stageDone_, now - stageStarted_);
}

void State::FinishStage(const std::string& note) {
  std::unique_lock lock(mu_);
  // A sized stage counts as fully transferred, and the average below uses that size; a timed stage
  // has total 0 and keeps its counted bytes.
  if (stageTotal_ > 0) stageDone_ = stageTotal_;
  if (!note.empty()) note_ = note;
  auto* m = metricsLocked();
  if (!m) return;
  const auto now = now_();
  if (stageStarted_ != WallClock::time_point{} && stageStarted_ < now) {
    m->StageAvgMib = m->FinalAvgMib = MiBPerSecond(stageDone_, now - stageStarted_);
    m->PeakMib = std::max(m->PeakMib, m->FinalAvgMib);
  }
  m->CurrentMib = m->SmoothMib = 0;
}

void State::SetStageFinal(bool upload, double rate) {
  // Without a positive rate, the average from FinishStage stands.
  if (rate <= 0) return;
  std::unique_lock lock(mu_);
  auto& m = upload ? upload_ : download_;
  m.FinalAvgMib = rate;
  m.PeakMib = std::max(m.PeakMib, rate);
}

void State::stopRatesLocked() {
  upload_.CurrentMib = upload_.SmoothMib = 0;
  download_.CurrentMib = download_.SmoothMib = 0;
}

void State::Complete(const std::string& label) {
  std::unique_lock lock(mu_);
  active_ = false;
  runOpen_ = false;
  path_ = label;
  stage_ = "done";
  note_ = "upload + download completed";
  stageTotal_ = stageDone_ = 0;
  overallDone_ = overallTotal_;
  finishedAt_ = now_();
  stopRatesLocked();
  // Comes after active_ and finishedAt_ are set, because elapsedLocked uses the fixed end only for
  // an inactive run.
  recordLocked("");
}

void State::Fail(const std::string& label, const std::string& message) {
  std::unique_lock lock(mu_);
  if (!runOpen_) {
    // Nothing of this run was measured (no peer, no stream): what the state still holds
    // belongs to the last run and must not be recorded under this label.
    upload_ = download_ = DirectionMetrics{};
    overallDone_ = 0;
  }
  active_ = false;
  runOpen_ = false;
  path_ = label;
  stage_ = "failed";
  note_ = message;
  finishedAt_ = now_();
  stopRatesLocked();
  recordLocked(message.empty() ? "failed" : message);
}

void State::SetPeer(std::string peer, std::string host) {
  std::unique_lock lock(mu_);
  peer_ = std::move(peer);
  peerHost_ = std::move(host);
}
void State::SetTransport(std::string label) {
  std::unique_lock lock(mu_);
  transport_ = std::move(label);
}
void State::SetRelay(std::string hop) {
  std::unique_lock lock(mu_);
  relay_ = std::move(hop);
}
void State::SetOverallTotal(std::int64_t bytes) {
  std::unique_lock lock(mu_);
  overallTotal_ = bytes;
}

void State::recordLocked(const std::string& note) {
  // A run with no final rate and no bytes leaves no record and uses up no id.
  if (upload_.FinalAvgMib == 0 && download_.FinalAvgMib == 0 && overallDone_ == 0) return;
  const auto now = now_();
  Record r;
  r.ID = ++nextID_;
  r.When = now;
  r.Peer = peer_;
  r.Host = peerHost_;
  r.Path = path_;
  r.Transport = transport_;
  r.Relay = relay_;
  // The total covers both ways; the record holds the size of one.
  r.Bytes = overallTotal_ / 2;
  r.UpMib = upload_.FinalAvgMib;
  r.DownMib = download_.FinalAvgMib;
  r.Duration = elapsedLocked(now);
  r.Note = note;
  history_.insert(history_.begin(), std::move(r));
  if (history_.size() > kHistoryLimit) history_.resize(kHistoryLimit);
}

nanoseconds State::elapsedLocked(WallClock::time_point now) const {
  if (totalStarted_ == WallClock::time_point{}) return nanoseconds{0};
  auto end = (!active_ && finishedAt_ != WallClock::time_point{}) ? finishedAt_ : now;
  // The system clock can be set back during a run, which would give a negative time.
  if (end < totalStarted_) return nanoseconds{0};
  return end - totalStarted_;
}

nanoseconds State::stageElapsedLocked(WallClock::time_point now) const {
  if (!active_ || stageStarted_ == WallClock::time_point{}) return nanoseconds{0};
  return now - stageStarted_;
}

StateSnapshot State::Snapshot() const {
  std::shared_lock lock(mu_);
  const auto now = now_();
  StateSnapshot s;
  s.active = active_;
  s.path = path_;
  s.stage = stage_;
  s.note = note_;
  s.transport = transport_;
  s.stageTotal = stageTotal_;
  s.stageDone = stageDone_;
  s.overallTotal = overallTotal_;
  s.overallDone = overallDone_;
  s.upload = upload_;
  s.download = download_;
  s.elapsed = elapsedLocked(now);
  s.stageDur = stageDur_;
  s.stageElapsed = stageElapsedLocked(now);
  s.overallDur = overallDur_;
  return s;
}

std::vector<Record> State::History() const {
  std::shared_lock lock(mu_);
  return history_;
}

void State::LoadHistory(std::vector<Record> records) {
  std::unique_lock lock(mu_);
  // The cut drops the tail, so records must come newest first.
  if (records.size() > kHistoryLimit) records.resize(kHistoryLimit);
  // The counter only grows, so ids already given out are not used again.
  for (const auto& r : records) nextID_ = std::max(nextID_, r.ID);
  history_ = std::move(records);
}

}  // namespace zv::speedtest
