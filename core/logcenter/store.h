// The local sink of the run log: each entry becomes one JSON line in its session's file,
// "<base>/<file id>.jsonl", where the file id is the session id with \ / : * ? " < > | and
// blanks replaced by "_" ("unknown-session" for a blank id). Lines are buffered (256 KiB per
// session) and flushed every 500 ms and on Close(). The newest 2048 entries of each session
// and a running summary are kept in memory.
//
// A write error drops that session's open file, so the next append opens it again rather
// than failing for the rest of the run. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/logcenter/entry.h"

namespace zv::logcenter {

struct SessionMeta {
  std::string sessionId;
  int64_t entryCount = 0, structuredEntryCount = 0, terminalEntryCount = 0;
  std::string firstTime, lastTime, lastEvent, lastMessage;
  std::string lastStructuredEvent, lastStructuredMessage;
  std::set<std::string> components, events;
};

class Store final : public Appender {
 public:
  explicit Store(std::string baseDir);  // starts the flush task; touches no file yet
  ~Store() override;

  const std::string& BaseDir() const { return baseDir_; }
  // Skips an entry with a blank session id.
  Status Append(const Entry& e) override;
  // Stops at the first error; blank session ids go to "unknown-session".
  Status AppendBatch(const std::vector<Entry>& entries);
  // Writes every session's buffered lines now; returns the first error.
  Status Flush();
  // Stops the flush task, flushes and closes every file; returns the first error.
  Status Close();

  // The newest entries of a session appended in this run, newest first (limit <= 0: all).
  std::vector<Entry> Recent(const std::string& sessionId, int limit) const;
  std::optional<SessionMeta> Meta(const std::string& sessionId) const;

  static std::string FileID(std::string_view sessionId);

 private:
  struct Writer {
    int fd = -1;
    std::string buf;
  };
  Status appendLocked(Entry e);
  Status flushLocked(const std::string& path, Writer& w);
  void flushAllLocked();
  void flushLoop();

  const std::string baseDir_;
  mutable std::mutex mu_;
  std::map<std::string, Writer> writers_;            // guarded by mu_; by file path
  std::map<std::string, std::deque<Entry>> memory_;  // guarded by mu_
  std::map<std::string, SessionMeta> meta_;          // guarded by mu_
  bool stop_ = false;                                // guarded by mu_
  std::condition_variable cv_;
  std::thread flusher_;
};

}  // namespace zv::logcenter
