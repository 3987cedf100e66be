// The run log file: "logs/halvik_zarvane_<YYYYMMDD-HHMMSS>.log", moved on to a numbered part
// ("….<n>.log") when a write would take it past the part size (32 MiB); the 4 newest parts
// are kept beside the live file, and start-up keeps only the 20 newest runs of a name.
//
// A write that finds no open file (after a failed rotation or reopen) tries to open the
// live path again, so one failure does not silence the log for the rest of the run.
// Thread-safe: one lock serialises writes and rotation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::logs {

class RotatingLog {
 public:
  struct Limits {
    int64_t partSize = 32ll << 20;
    int keepParts = 4;
  };

  // Opens (creating, 0644) the file for appending and takes its current size.
  static Result<std::unique_ptr<RotatingLog>> Open(std::string path, Limits limits);
  static Result<std::unique_ptr<RotatingLog>> Open(std::string path) {
    return Open(std::move(path), Limits{});
  }
  ~RotatingLog();

  // Writes the bytes, rotating first when the file is not empty and they would take it past
  // the part size. Without an open file the bytes are dropped (reported as written).
  Status Write(std::string_view bytes);
  void Close();
  const std::string& path() const { return path_; }

 private:
  RotatingLog(std::string path, Limits limits, int fd, int64_t size);
  void rotateLocked();

  const std::string path_;
  const Limits limits_;
  std::mutex mu_;
  int fd_;               // guarded by mu_; -1 when there is no open file
  int64_t size_;         // guarded by mu_
  int seq_ = 0;          // guarded by mu_; the last part made
  bool closed_ = false;  // guarded by mu_
};

// "dir/a.log", 3 -> "dir/a.3.log"; a name without an extension gets ".3" at its end.
std::string partPath(std::string_view path, int n);
// Removes parts n-keep, n-keep-1, ... down to 1, stopping at the first that does not exist.
void prunePartsOlderThan(std::string_view path, int n, int keep = 4);
// Keeps the `keep` newest runs of "halvik_<name>_*.log" in dir; a run is a live file and its
// parts. Other files, and folders, are left alone.
void pruneOldRunLogs(const std::string& dir, std::string_view name, int keep);
// The run a file belongs to: without ".log", then without a final ".<number>".
std::string runKeyOf(std::string_view fileName);

}  // namespace zv::logs
