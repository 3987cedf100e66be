// The local sink of the run log: each entry becomes one JSON line in its session's file,
// "<base>/<file id>.jsonl", where the file id is the session id with \ / : * ? " < > | and
// blanks replaced by "_" ("unknown-session" for a blank id). Lines are buffered (256 KiB per
// session) and flushed every 500 ms and on Close(). The newest 2048 entries of each session
// and a running summary are kept in memory.
//
// A write error drops that session's open file, so the next append opens it again rather
// than failing for the rest of the run. Thread-safe.
//
// The folder is bounded like the text log: a session file that would grow past the part
// size (8 MiB) is moved to "<file id>.jsonl.<n>" and started afresh, with the 4 newest parts
// of a session kept; and when the folder's files together pass the total (64 MiB), the
// oldest files other than the ones being written are removed until it is under again. The
// total is checked when a file is first opened and after every move.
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

// Results of the read operations; their JSON forms follow each record's field order.
struct SessionSummary {
  std::string sessionId;
  int64_t entryCount = 0, structuredEntryCount = 0, terminalEntryCount = 0;
  std::string firstTime, lastTime, lastEvent, lastMessage;
  std::string lastStructuredEvent, lastStructuredMessage;  // left out when empty
  std::vector<std::string> components, events;             // sorted, at most 12 and 16
};
struct SummaryCount {
  std::string name;
  int64_t count = 0;
};
struct Summary {
  int64_t totalSessions = 0, totalEntries = 0, structuredEntryCount = 0, terminalEntryCount = 0;
  std::string firstTime, lastTime;
  std::vector<SummaryCount> roles, scopes, components, events, structuredEvents, peers;
};
struct SearchResult {
  std::string sessionId;
  Entry entry;
};
struct SearchOptions {
  std::string query{}, sessionId{}, component{}, event{}, peerId{}, dataKey{}, dataValue{};
  int limit = 0, offset = 0;
};
struct SessionBundle {
  std::string sessionId;
  SessionSummary summary;
  std::vector<Entry> entries, structuredEntries;
  int64_t entryCount = 0, totalEntryCount = 0, structuredEntryCount = 0, terminalEntryCount = 0;
  int limit = 0, offset = 0;
  std::string order;
  int tail = 0;
  bool hasMore = false;
  int nextOffset = 0;
  std::vector<std::string> components, events, requestedEvents;
  int eventLimit = 0;
  std::map<std::string, std::vector<Entry>> eventHits;
};
json::Json toJson(const SessionSummary& s);
json::Json toJson(const SummaryCount& c);
json::Json toJson(const Summary& s);
json::Json toJson(const SearchResult& r);
json::Json toJson(const SessionBundle& b);

class Store final : public Appender {
 public:
  struct Limits {
    std::int64_t partSize = 8ll << 20;
    int keepParts = 4;
    std::int64_t totalSize = 64ll << 20;
  };
  // Starts the flush task; touches no file yet.
  explicit Store(std::string baseDir) : Store(std::move(baseDir), Limits{}) {}
  Store(std::string baseDir, Limits limits);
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

  // Read operations over the stored sessions (this run's and earlier runs' files). Reading
  // a session flushes its buffer first; files are read incrementally through a small cache.
  // A limit of 0 or less means no limit unless said otherwise.
  Result<std::vector<Entry>> Recent(const std::string& sessionId, int limit);  // newest first
  Result<std::vector<SessionSummary>> Sessions(int limit);  // latest activity first
  // One page, oldest first for order "asc" (any case), else newest first; and the count.
  Result<std::pair<std::vector<Entry>, int64_t>> Session(const std::string& sessionId, int limit,
                                                         int offset, std::string_view order);
  // Matches and the number of all matches; a limit of 0 or less means 200.
  Result<std::pair<std::vector<SearchResult>, int64_t>> Search(SearchOptions opts);
  // Counts over every session; each name list keeps `limit` names (8 when 0 or less).
  Result<Summary> Summarize(int limit);
  Result<SessionBundle> Bundle(const std::string& sessionId, int limit, int offset,
                               std::string_view order, int tail,
                               const std::vector<std::string>& requestedEvents, int eventLimit);
  std::optional<SessionMeta> Meta(const std::string& sessionId) const;

  static std::string FileID(std::string_view sessionId);

 private:
  struct Writer {
    int fd = -1;
    std::string buf;
    std::int64_t size = 0;  // bytes in the file
  };
  struct CacheRecord {
    int64_t offset = 0;
    std::vector<Entry> entries;
    uint64_t used = 0;
  };
  Status appendLocked(Entry e);
  std::string pathFor(std::string_view sessionId) const;
  Result<std::vector<Entry>> readEntries(const std::string& sessionId);
  Result<std::vector<std::string>> listSessions();
  Result<std::optional<SessionSummary>> summaryOf(const std::string& sessionId);
  Status flushLocked(const std::string& path, Writer& w);
  // Moves a full session file to its next part and opens the live name afresh.
  void rotateLocked(const std::string& path, Writer& w);
  // Removes the oldest files until the folder is within the total size.
  void boundFolderLocked();
  void flushAllLocked();
  void flushLoop();

  const std::string baseDir_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::map<std::string, int> parts_;                 // guarded by mu_; last part by file path
  std::map<std::string, Writer> writers_;            // guarded by mu_; by file path
  std::map<std::string, std::deque<Entry>> memory_;  // guarded by mu_
  std::map<std::string, SessionMeta> meta_;          // guarded by mu_
  std::map<std::string, CacheRecord> cache_;         // guarded by mu_; by file path
  uint64_t useClock_ = 0;                            // guarded by mu_
  bool stop_ = false;                                // guarded by mu_
  std::condition_variable cv_;
  std::thread flusher_;
};

}  // namespace zv::logcenter
