/*
 * Holds what a panel shows about the current transfer, plus a bounded history of ended ones. A
 * Begin call resets the state, AddProgress updates counts and speeds, and FinishReceive or Fail
 * freezes the time and adds a history record. Writers take the mutex exclusively, while Snapshot
 * copies the state under a shared lock, so the JSON functions work on a copy without locking.
 * Durations come from the steady clock, and the wall clock only stamps records.
 */
#include "client/files/panel_state.h"

#include <mutex>

#include "core/json/gojson.h"

namespace zv::files {

namespace {
constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kActivityRows = 20;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

PanelState::PanelState(const Clock& clock)
    : clock_(clock),
      status_("pick a channel in File, type or paste a local file path, press enter to send") {}

PanelSnapshot PanelState::Snapshot() const {
  const auto now = clock_.steadyNow();
  std::shared_lock lock(mu_);
  PanelSnapshot s;
  s.status = status_;
  s.sending = sending_;
  s.filePath = filePath_;
  s.fileName = fileName_;
  s.channel = channel_;
  s.remotePath = remotePath_;
  s.total = total_;
  s.done = done_;
  s.elapsed = elapsedLocked(now);
  s.currentMib = currentMib_;
  s.avgMib = avgMib_;
  s.history.assign(history_.begin(), history_.end());
  return s;
}

// Expects mu_ to be held. The time runs with `at` during a transfer and stands still at
// finishedAt_ afterwards; before the first transfer it is zero.
std::chrono::nanoseconds PanelState::elapsedLocked(SteadyTime at) const {
  if (!started_) return {};
  SteadyTime end = at;
  if (!sending_ && finished_) end = finishedAt_;
  // Snapshot reads the clock before it takes the lock, so a transfer may begin in between and
  // start later than `at`. That gives zero instead of a negative time.
  if (end < startedAt_) return {};
  return end - startedAt_;
}

void PanelState::beginLocked(std::string channel, std::string path, std::string name,
                             std::int64_t size, std::string status) {
  const auto now = clock_.steadyNow();
  sending_ = true;
  channel_ = std::move(channel);
  filePath_ = std::move(path);
  fileName_ = std::move(name);
  remotePath_.clear();
  total_ = size;
  done_ = 0;
  currentMib_ = avgMib_ = 0;
  startedAt_ = lastUpdate_ = now;
  started_ = true;
  finished_ = false;
  status_ = std::move(status);
}

void PanelState::BeginReceive(std::string label, std::string name, std::int64_t size) {
  std::unique_lock lock(mu_);
  // Copied before name is moved from; a reception has no local source path, so its name fills both
  // fields.
  std::string path = name;
  beginLocked(std::move(label), std::move(path), std::move(name), size, "receiving...");
}

bool PanelState::BeginSend(std::string channel, std::string path, std::string name,
                           std::int64_t size) {
  std::unique_lock lock(mu_);
  // Tested under the same lock that starts the transfer, so of two simultaneous senders one gets
  // false and changes nothing.
  if (sending_) return false;
  beginLocked(std::move(channel), std::move(path), std::move(name), size, "sending...");
  return true;
}

void PanelState::AddProgress(std::int64_t n) {
  const auto now = clock_.steadyNow();
  std::unique_lock lock(mu_);
  // Progress that arrives after the end is dropped, so it cannot alter the final figures.
  if (!sending_ || n <= 0) return;
  done_ += n;
  // The speed of this one step: 2 MiB arriving 0.5 s after the last update give 4 MiB/s. With no
  // time passed the division is skipped and the old value stays.
  if (now > lastUpdate_) currentMib_ = double(n) / kMiB / seconds(now - lastUpdate_);
  if (now > startedAt_) avgMib_ = double(done_) / kMiB / seconds(now - startedAt_);
  lastUpdate_ = now;
}

void PanelState::pushLocked(TransferRecord r) {
  history_.push_front(std::move(r));
  while (history_.size() > kPanelHistory) history_.pop_back();
}

void PanelState::FinishReceive(std::string status, std::string storedPath) {
  const auto now = clock_.steadyNow();
  const auto wall = clock_.now();
  std::unique_lock lock(mu_);
  sending_ = false;
  status_ = std::move(status);
  remotePath_ = std::move(storedPath);
  // Success counts as complete, so done equals total even if the reported steps added up to
  // something else.
  done_ = total_;
  currentMib_ = 0;
  finishedAt_ = now;
  finished_ = true;
  // Has to follow the three assignments to sending_, finishedAt_ and finished_, which make
  // elapsedLocked measure up to the end.
  const auto elapsed = elapsedLocked(now);
  if (elapsed.count() > 0) avgMib_ = double(done_) / kMiB / seconds(elapsed);
  pushLocked({wall, filePath_, fileName_, channel_, remotePath_, total_, elapsed, status_, false});
}

void PanelState::Fail(std::string text) {
  const auto now = clock_.steadyNow();
  const auto wall = clock_.now();
  std::unique_lock lock(mu_);
  sending_ = false;
  status_ = std::move(text);
  currentMib_ = 0;
  finishedAt_ = now;
  finished_ = true;
  const auto elapsed = elapsedLocked(now);
  // done_ keeps the bytes that got through, so the average covers those and not the full size.
  if (elapsed.count() > 0 && done_ > 0) avgMib_ = double(done_) / kMiB / seconds(elapsed);
  pushLocked({wall, filePath_, fileName_, channel_, "", total_, elapsed, status_, true});
}

void PanelState::SetStatus(std::string text) {
  std::unique_lock lock(mu_);
  status_ = std::move(text);
}

json::Json panelFilesJson(const PanelSnapshot& s) {
  json::Json rows = json::Json::array();
  // The history has its newest record first, so stopping at 20 rows leaves out the oldest.
  for (std::size_t i = 0; i < s.history.size() && i < kActivityRows; ++i) {
    const auto& r = s.history[i];
    json::Json row = json::Json::object();
    row["when"] = unixSeconds(r.when);
    row["failed"] = r.failed;
    row["size"] = r.size;
    row["path"] = r.localPath.empty() ? r.fileName : r.localPath;
    rows.push_back(std::move(row));
  }
  return rows;
}

json::Json panelCurrentJson(const PanelSnapshot& s) {
  json::Json j = json::Json::object();
  // An empty object means that no named transfer has begun. After one ends its fields remain, so
  // the last transfer is still reported.
  if (s.fileName.empty()) return j;
  j["name"] = s.fileName;
  j["done"] = s.done;
  j["total"] = s.total;
  j["status"] = s.status;
  return j;
}

}  // namespace zv::files
