// The file panel state: the file being moved now (a push received, or one sent) and the last
// 24 moves that ended, newest first. It lives in memory only and starts empty with every
// process. The push receivers feed it; the activity answer of the management API reads it
// through Snapshot(). Concurrent moves all report into the one record: the newest begun owns
// it, as a panel that shows one file at a time would.
//
// Any thread may call any method; one read-write lock guards the record, and no method calls
// another while holding it. Readers get copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/json/json_fwd.h"

namespace zv::files {

inline constexpr std::size_t kPanelHistory = 24;

// One move that ended.
struct TransferRecord {
  WallTime when{};        // when the record was made
  std::string localPath;  // the file here (a reception: its name)
  std::string fileName;
  std::string channel;     // a send's channel; a reception's sender (user id)
  std::string remotePath;  // where it ended up; empty for a failure
  std::int64_t size = 0;
  std::chrono::nanoseconds duration{0};
  std::string status;  // the status text at the end
  bool failed = false;
};

struct PanelSnapshot {
  std::string status;
  bool sending = false;  // a move is under way (receptions too)
  std::string filePath, fileName, channel, remotePath;
  std::int64_t total = 0, done = 0;
  std::chrono::nanoseconds elapsed{0};  // of the current or last move, at the copy
  double currentMib = 0;                // MiB/s of the last progress report
  double avgMib = 0;                    // MiB/s since the move began
  std::vector<TransferRecord> history;  // newest first
};

class PanelState {
 public:
  explicit PanelState(const Clock& clock);

  PanelSnapshot Snapshot() const;

  // A reception begins (also while another runs: the newest owns the record).
  void BeginReceive(std::string label, std::string name, std::int64_t size);
  // n more bytes moved; ignored unless a move runs and n > 0.
  void AddProgress(std::int64_t n);
  // A reception ended well: done = total, a record is pushed.
  void FinishReceive(std::string status, std::string storedPath);
  // The current move failed: a failed record with the current names is pushed.
  void Fail(std::string text);
  void SetStatus(std::string text);
  // A send begins; false (nothing changed) while a move runs.
  bool BeginSend(std::string channel, std::string path, std::string name, std::int64_t size);
  void FinishSend(std::string status, std::string remotePath) {
    FinishReceive(std::move(status), std::move(remotePath));
  }

 private:
  std::chrono::nanoseconds elapsedLocked(SteadyTime at) const;
  void beginLocked(std::string channel, std::string path, std::string name, std::int64_t size,
                   std::string status);
  void pushLocked(TransferRecord r);

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  std::string status_;
  bool sending_ = false;
  std::string filePath_, fileName_, channel_, remotePath_;
  std::int64_t total_ = 0, done_ = 0;
  SteadyTime startedAt_{}, finishedAt_{}, lastUpdate_{};
  bool started_ = false, finished_ = false;
  double currentMib_ = 0, avgMib_ = 0;
  std::deque<TransferRecord> history_;
};

// The activity answer's parts: "files", the first 20 history records {"when" (unix seconds),
// "failed", "size", "path" (the local path, else the file name)}, never null; and "current",
// {"name", "done", "total", "status"} while a file name is set, else {}.
json::Json panelFilesJson(const PanelSnapshot& s);
json::Json panelCurrentJson(const PanelSnapshot& s);

}  // namespace zv::files
