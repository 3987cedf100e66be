/*
 * Appends log entries as JSON lines to one file per session and answers queries by reading those
 * files back. Lines gather in a buffer per open file until it fills, the background thread flushes
 * it or a reader needs it; flushing also rotates large files and trims the folder. Open writers,
 * recent entries, running summaries and the read cache share one mutex, which the methods ending
 * in Locked expect to be held. Queries sort and page their own copies, so cached entries keep file
 * order. Close joins the background thread before the last flush.
 */
#include "core/logcenter/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/base/fd_io.h"
#include "core/logcenter/events.h"
#include "core/text/space.h"

namespace zv::logcenter {

namespace {

// Limit of the pending text of one open file, not of all files together.
constexpr size_t kBufferSize = 256 * 1024;
// Entries kept in memory per session; readEntries falls back on them when the session has no file.
constexpr size_t kMemoryEntries = 2048;
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

bool isTerminal(std::string_view event) {
  event = text::trimAsciiSpace(event);
  constexpr std::string_view t = "terminal.line";
  return event.size() == t.size() &&
         std::equal(event.begin(), event.end(), t.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Counts an entry into a session's running summary.
void noteEntry(SessionMeta& m, const Entry& e) {
  // Used both for live appends and when summaryOf rebuilds a summary from a file, so the two count
  // alike.
  m.entryCount++;
  const bool terminal = isTerminal(e.event);
  (terminal ? m.terminalEntryCount : m.structuredEntryCount)++;
  // Times are compared as text, so the order is right only while the time format sorts by date.
  if (m.firstTime.empty() || e.time < m.firstTime) m.firstTime = e.time;
  // On equal times the later arrival wins, while an entry that arrives late with an older time
  // leaves the last event alone.
  if (m.lastTime.empty() || e.time >= m.lastTime) {
    m.lastTime = e.time;
    m.lastEvent = e.event;
    m.lastMessage = e.message;
  }
  if (auto c = text::trimAsciiSpace(e.component); !c.empty()) m.components.emplace(c);
  if (auto ev = text::trimAsciiSpace(e.event); !ev.empty()) {
    m.events.emplace(ev);
    if (!terminal) {
      // Unlike lastEvent, this follows arrival order and does not look at the time.
      m.lastStructuredEvent = e.event;
      m.lastStructuredMessage = e.message;
    }
  }
}

}  // namespace

Store::Store(std::string baseDir, Limits limits)
    : baseDir_(text::trimAsciiSpace(baseDir)), limits_(limits) {
  // Started in the body, when the members that the loop uses have been initialised.
  flusher_ = std::thread([this] { flushLoop(); });
}

// Close joins the flusher; destroying a thread that is still joinable would end the process.
Store::~Store() { (void)Close(); }

// Turns an id into a file name: "a:b/c" becomes "a_b_c". A slash left in place would point into a
// subfolder.
std::string Store::FileID(std::string_view sessionId) {
  sessionId = text::trimAsciiSpace(sessionId);
  if (sessionId.empty()) return "unknown-session";
  std::string id(sessionId);
  for (char& c : id) {
    if (std::string_view("\\/:*?\"<>| ").find(c) != std::string_view::npos) c = '_';
  }
  return id;
}

Status Store::Append(const Entry& e) {
  // A blank session id is not an error; the entry is skipped and success returned.
  if (text::trimAsciiSpace(e.sessionId).empty()) return {};
  std::lock_guard lk(mu_);
  return appendLocked(e);
}

// The lock is held for the whole batch, so entries from other threads do not mix in. The first
// failure ends it, and the entries before it stay appended.
Status Store::AppendBatch(const std::vector<Entry>& entries) {
  std::lock_guard lk(mu_);
  for (const auto& e : entries) ZV_TRY_STATUS(appendLocked(e));
  return {};
}

std::string Store::pathFor(std::string_view sessionId) const {
  return (std::filesystem::path(baseDir_) / (FileID(sessionId) + ".jsonl")).string();
}

// Success means the line is buffered, not that it is on disk. The entry is taken by value because
// a missing time is filled in.
Status Store::appendLocked(Entry e) {
  if (e.time.empty()) e.time = nowText();
  const std::string path = pathFor(e.sessionId);
  std::string line = marshalEntry(e);
  auto it = writers_.find(path);
  if (it == writers_.end()) {
    // The folder matters only when the file is opened; an open file needs no folder check.
    std::error_code ec;
    // create_directories returns true only when it made the folder, so an existing folder keeps
    // its permissions.
    if (std::filesystem::create_directories(baseDir_, ec)) {
      std::filesystem::permissions(baseDir_, std::filesystem::perms(0755), ec);
    }
    if (ec) return makeError(Errc::kIo, "mkdir " + baseDir_ + ": " + ec.message());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errnoError(errno, "open " + path);
    struct stat st {};
    // The size starts from what the file already holds, so text from an earlier run counts towards
    // the part limit.
    it = writers_.emplace(path, Writer{fd, {}, ::fstat(fd, &st) == 0 ? st.st_size : 0}).first;
    // Comes after the writer is registered, because files in writers_ are exempt from removal.
    boundFolderLocked();
  }
  Writer& w = it->second;
  // The 1 is for the newline. With 262100 bytes pending and a line of 44 the sum is 262145, one
  // over the limit, so the buffer goes out first. A failed flush destroys w, and the macro returns
  // before it is used again. A line longer than the whole buffer is still stored in one piece.
  if (w.buf.size() + line.size() + 1 > kBufferSize) ZV_TRY_STATUS(flushLocked(path, w));
  w.buf.append(line).push_back('\n');

  auto& mem = memory_[e.sessionId];
  mem.push_back(e);
  if (mem.size() > kMemoryEntries) mem.pop_front();

  auto& m = meta_[e.sessionId];
  // Set by the first entry only; the map keys keep the id as it was passed, untrimmed.
  if (m.sessionId.empty()) m.sessionId = text::trimAsciiSpace(e.sessionId);
  noteEntry(m, e);
  return {};
}

// Writes the whole buffer or drops the writer. After a failure w and its iterator are gone, so
// callers must not touch them, and loops must fetch the next iterator beforehand.
Status Store::flushLocked(const std::string& path, Writer& w) {
  if (w.buf.empty()) return {};
  // With a part size of 100, a file of 90 and 20 bytes pending, the file is rotated first. An
  // empty file is not rotated, so a buffer larger than a part does not leave an empty part behind.
  if (w.size > 0 && w.size + static_cast<std::int64_t>(w.buf.size()) > limits_.partSize) {
    rotateLocked(path, w);
  }
  if (auto st = writeAllFd(w.fd, w.buf); !st) {
    // The error text is built before the erase, since path may refer to the key that the erase
    // destroys.
    Error err = wrap(std::move(st).error(), "write " + path);
    // Forget this file: the next entry of the session opens it afresh instead of
    // failing on a broken handle for the rest of the run.
    ::close(w.fd);
    writers_.erase(path);
    return err;
  }
  w.size += static_cast<std::int64_t>(w.buf.size());
  w.buf.clear();
  return {};
}

void Store::rotateLocked(const std::string& path, Writer& w) {
  // Part numbers count upwards, so a higher number is a newer part.
  const int n = ++parts_[path];
  std::error_code ec;
  std::filesystem::rename(path, path + "." + std::to_string(n), ec);
  if (ec) return;  // the file goes on growing; the total still bounds the folder
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  // The old handle is closed only once the new one is open, so w.fd stays usable if the open
  // fails.
  if (fd >= 0) {
    ::close(w.fd);
    w.fd = fd;
    w.size = 0;
  }
  // With n = 5 and keepParts = 3, parts 2 and 1 are removed and 3 to 5 stay. The loop stops at the
  // first missing part, since earlier rotations have already removed those below it.
  for (int k = n - limits_.keepParts; k >= 1; --k) {
    if (!std::filesystem::remove(path + "." + std::to_string(k), ec)) break;
  }
  boundFolderLocked();
}

// Deletes the oldest closed files until the folder fits totalSize. With a limit of 100, an open
// file of 50 and closed files of 40 (older) and 30, the total of 120 falls to 80 after one
// removal.
void Store::boundFolderLocked() {
  struct File {
    std::filesystem::file_time_type mtime;
    std::int64_t size;
    std::string path;
  };
  std::vector<File> files;
  std::int64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(baseDir_, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto size = static_cast<std::int64_t>(it->file_size(e2));
    if (e2) continue;
    // Open files count towards the total although they cannot be removed, so the closed ones make
    // room for them.
    total += size;
    // The comparison works because pathFor builds its paths from the same baseDir_ that is listed
    // here.
    if (writers_.count(it->path().string())) continue;  // being written: never removed
    files.push_back({it->last_write_time(e2), size, it->path().string()});
  }
  if (total <= limits_.totalSize) return;
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.mtime < b.mtime; });
  for (const auto& f : files) {
    if (total <= limits_.totalSize) break;
    std::error_code e3;
    // A file that cannot be removed keeps its share of the total, and the next oldest is tried.
    if (std::filesystem::remove(f.path, e3)) total -= f.size;
  }
}

void Store::flushAllLocked() {
  for (auto it = writers_.begin(); it != writers_.end();) {
    // Taken before the flush, because a failed flush erases the current element.
    auto next = std::next(it);
    (void)flushLocked(it->first, it->second);
    it = next;
  }
}

// Every file is tried even after a failure; the first error is the one returned.
Status Store::Flush() {
  std::lock_guard lk(mu_);
  Status first;
  for (auto it = writers_.begin(); it != writers_.end();) {
    auto next = std::next(it);
    auto st = flushLocked(it->first, it->second);
    if (!st && first) first = st;
    it = next;
  }
  return first;
}

void Store::flushLoop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // The wait releases the mutex and ends early when stop_ is set. One more flush then follows
    // before the loop ends.
    cv_.wait_for(lk, kFlushEvery, [&] { return stop_; });
    flushAllLocked();
  }
}

Status Store::Close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_: the flusher needs the mutex to leave its wait, so holding it here
  // would deadlock.
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard lk(mu_);
  Status first;
  for (auto it = writers_.begin(); it != writers_.end();) {
    auto next = std::next(it);
    // A copy, because the key dies with the element when the flush fails, and the path is needed
    // afterwards.
    std::string path = it->first;
    auto st = flushLocked(path, it->second);
    if (st) {
      // Read the handle after the flush: a flush that rotated the file replaced it.
      if (::close(it->second.fd) != 0 && first) first = errnoError(errno, "close " + path);
      writers_.erase(path);
    } else if (first) {
      // A failed flush has already closed the handle and erased the writer, so only the error is
      // left to keep.
      first = st;
    }
    it = next;
  }
  return first;
}

// Knows only sessions appended to by this object or summarised from a file earlier, and returns a
// copy. The id must match exactly.
std::optional<SessionMeta> Store::Meta(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = meta_.find(sessionId);
  if (it == meta_.end()) return std::nullopt;
  return it->second;
}

// Read operations.

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(text::trimAsciiSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both sides are trimmed and lower-cased. A blank needle matches everything, which is why Search
// tests for a given filter first.
bool containsFold(std::string_view hay, std::string_view needle) {
  return lower(hay).find(lower(needle)) != std::string::npos;
}

// The sort is stable, so entries with equal times keep their file order in both directions;
// descending is not simply the reverse of ascending.
void sortByTime(std::vector<Entry>& v, bool asc) {
  std::stable_sort(v.begin(), v.end(), [asc](const Entry& a, const Entry& b) {
    return asc ? a.time < b.time : a.time > b.time;
  });
}

// Anything but "asc", including an empty order, means newest first.
bool isAsc(std::string_view order) { return equalFold(text::trimAsciiSpace(order), "asc"); }

// A value's default text, as %v prints it: strings bare, everything else as JSON.
std::string valueText(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::Marshal(v);
}

// Set order is alphabetical, so the cut keeps the first names by spelling, not the most frequent
// or latest. Blank names do not use up a place.
std::vector<std::string> firstSorted(const std::set<std::string>& names, size_t max) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (text::trimAsciiSpace(n).empty()) continue;
    if (out.size() == max) break;
    out.push_back(n);
  }
  return out;
}

SessionSummary summaryFromMeta(const SessionMeta& m) {
  SessionSummary s;
  s.sessionId = m.sessionId;
  s.entryCount = m.entryCount;
  s.structuredEntryCount = m.structuredEntryCount;
  s.terminalEntryCount = m.terminalEntryCount;
  s.firstTime = m.firstTime;
  s.lastTime = m.lastTime;
  s.lastEvent = m.lastEvent;
  s.lastMessage = m.lastMessage;
  s.lastStructuredEvent = m.lastStructuredEvent;
  s.lastStructuredMessage = m.lastStructuredMessage;
  s.components = firstSorted(m.components, 12);
  s.events = firstSorted(m.events, 16);
  return s;
}

json::Json entries(const std::vector<Entry>& v) {
  json::Json a = json::Json::array();
  for (const auto& e : v) a.push_back(toJson(e));
  return a;
}

std::vector<SummaryCount> topCounts(const std::map<std::string, int64_t>& counts, int limit) {
  std::vector<SummaryCount> out;
  for (const auto& [name, n] : counts) {
    if (n > 0) out.push_back({name, n});
  }
  std::stable_sort(out.begin(), out.end(), [](const SummaryCount& a, const SummaryCount& b) {
    // Ties go by name, which keeps the result steady: a=3, b=5, c=3 gives b, a, c.
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  // A limit of zero or less means 8, not unlimited.
  size_t keep = limit > 0 ? static_cast<size_t>(limit) : 8;
  if (out.size() > keep) out.resize(keep);
  return out;
}

}  // namespace

json::Json toJson(const SessionSummary& s) {
  json::Json j = json::Json::object();
  j["session_id"] = s.sessionId;
  j["entry_count"] = s.entryCount;
  j["structured_entry_count"] = s.structuredEntryCount;
  j["terminal_entry_count"] = s.terminalEntryCount;
  j["first_time"] = s.firstTime;
  j["last_time"] = s.lastTime;
  j["last_event"] = s.lastEvent;
  j["last_message"] = s.lastMessage;
  json::putOmitEmpty(j, "last_structured_event", s.lastStructuredEvent);
  json::putOmitEmpty(j, "last_structured_message", s.lastStructuredMessage);
  j["components"] = s.components;
  j["events"] = s.events;
  return j;
}

json::Json toJson(const SummaryCount& c) {
  return json::Json{{"name", c.name}, {"count", c.count}};
}

json::Json toJson(const Summary& s) {
  auto list = [](const std::vector<SummaryCount>& v) {
    json::Json a = json::Json::array();
    for (const auto& c : v) a.push_back(toJson(c));
    return a;
  };
  json::Json j = json::Json::object();
  j["total_sessions"] = s.totalSessions;
  j["total_entries"] = s.totalEntries;
  j["structured_entry_count"] = s.structuredEntryCount;
  j["terminal_entry_count"] = s.terminalEntryCount;
  j["first_time"] = s.firstTime;
  j["last_time"] = s.lastTime;
  j["roles"] = list(s.roles);
  j["scopes"] = list(s.scopes);
  j["components"] = list(s.components);
  j["events"] = list(s.events);
  j["structured_events"] = list(s.structuredEvents);
  j["peers"] = list(s.peers);
  return j;
}

json::Json toJson(const SearchResult& r) {
  json::Json j = json::Json::object();
  j["session_id"] = r.sessionId;
  const json::Json e = toJson(r.entry);
  for (auto it = e.begin(); it != e.end(); ++it) {
    // The entry's fields are laid flat beside the session id. The entry's own id is skipped so
    // that it does not replace the one the session was found under.
    if (it.key() != "session_id") j[it.key()] = it.value();
  }
  return j;
}

json::Json toJson(const SessionBundle& b) {
  json::Json j = json::Json::object();
  j["session_id"] = b.sessionId;
  j["summary"] = toJson(b.summary);
  j["entries"] = entries(b.entries);
  if (!b.structuredEntries.empty()) j["structured_entries"] = entries(b.structuredEntries);
  j["entry_count"] = b.entryCount;
  j["total_entry_count"] = b.totalEntryCount;
  j["structured_entry_count"] = b.structuredEntryCount;
  j["terminal_entry_count"] = b.terminalEntryCount;
  j["limit"] = b.limit;
  j["offset"] = b.offset;
  j["order"] = b.order;
  j["tail"] = b.tail;
  j["has_more"] = b.hasMore;
  json::putOmitEmpty(j, "next_offset", b.nextOffset);
  json::putOmitEmpty(j, "components", b.components);
  json::putOmitEmpty(j, "events", b.events);
  json::putOmitEmpty(j, "requested_events", b.requestedEvents);
  json::putOmitEmpty(j, "event_limit", b.eventLimit);
  // Like the other optional fields, the hits are left out of the object when there are none.
  if (!b.eventHits.empty()) {
    json::Json hits = json::Json::object();
    for (const auto& [k, v] : b.eventHits) hits[k] = entries(v);
    j["event_hits"] = std::move(hits);
  }
  return j;
}

// Returns the entries in file order, unsorted, from the session's current file; rotated parts are
// not read. The cache remembers how far each file was parsed, so a repeated query reads only the
// added text.
Result<std::vector<Entry>> Store::readEntries(const std::string& sessionId) {
  const std::string path = pathFor(sessionId);
  CacheRecord rec;
  {
    std::lock_guard lk(mu_);
    if (auto it = writers_.find(path); it != writers_.end()) {
      // Brings buffered lines to disk first, so the reader sees everything appended so far.
      ZV_TRY_STATUS(flushLocked(path, it->second));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return errnoError(errno, "stat " + path);
      std::vector<Entry> out;
      if (auto m = memory_.find(sessionId); m != memory_.end())
        out.assign(m->second.begin(), m->second.end());
      return out;
    }
    // The offset marks the end of the last complete line parsed. A file shorter than that has been
    // replaced, so its record is passed over and reading starts at 0.
    if (auto c = cache_.find(path); c != cache_.end() && st.st_size >= c->second.offset) {
      c->second.used = ++useClock_;
      if (st.st_size == c->second.offset) return c->second.entries;
      // Works on a copy, since another thread may change or evict the cached record once the lock
      // is gone.
      rec = c->second;
    }
  }
  // Read what is new without the lock; a file that shrank is read from its start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + path);
  std::string data;
  char buf[65536];
  off_t pos = rec.offset;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = errnoError(errno, "read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  ::close(fd);
  // Text after the last newline may be a line still being written, so it is left for the next
  // call. From offset 100, reading "abc", a newline and "de" moves the offset to 104, and "de" is
  // read again later.
  auto lastLf = data.rfind('\n');
  if (lastLf != std::string::npos) {
    std::string_view complete(data.data(), lastLf + 1);
    size_t start = 0;
    while (start < complete.size()) {
      size_t nl = complete.find('\n', start);
      std::string_view line = text::trimAsciiSpace(complete.substr(start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      // A line that does not parse is skipped, but the offset still passes it, so it is not tried
      // again.
      if (auto e = parseEntry(line)) rec.entries.push_back(std::move(*e));
    }
    rec.offset += static_cast<int64_t>(lastLf + 1);
  }
  std::lock_guard lk(mu_);
  rec.used = ++useClock_;
  cache_[path] = rec;
  // At most 8 files stay cached, each with all its parsed entries; the one used longest ago goes
  // first.
  while (cache_.size() > 8) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    cache_.erase(oldest);
  }
  return rec.entries;
}

Result<std::vector<std::string>> Store::listSessions() {
  std::set<std::string> ids;
  {
    // Sessions held in memory are listed too, even when their file is not there; the set merges
    // equal names and sorts them.
    std::lock_guard lk(mu_);
    for (const auto& [id, mem] : memory_) ids.insert(id);
  }
  std::error_code ec;
  // Creating the folder makes a first run list no sessions instead of failing.
  std::filesystem::create_directories(baseDir_, ec);
  if (ec) return makeError(Errc::kIo, "mkdir " + baseDir_ + ": " + ec.message());
  std::filesystem::directory_iterator it(baseDir_, ec);
  if (ec) return makeError(Errc::kIo, "read " + baseDir_ + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    std::error_code e2;
    if (e.is_directory(e2)) continue;
    std::string name = e.path().filename().string();
    // Cuts the 6 characters of ".jsonl", so "ab.jsonl" gives "ab". A rotated part ends in a number
    // and is not taken for a session.
    if (name.ends_with(".jsonl") && name.size() > 6) ids.insert(name.substr(0, name.size() - 6));
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

Result<std::optional<SessionSummary>> Store::summaryOf(const std::string& sessionId) {
  {
    std::lock_guard lk(mu_);
    // The running summary already includes buffered entries, so this path needs neither a flush
    // nor a file. An empty optional means that the session has no entries, which is not an error.
    if (auto it = meta_.find(sessionId); it != meta_.end()) {
      if (it->second.entryCount <= 0) return std::optional<SessionSummary>();
      return std::optional(summaryFromMeta(it->second));
    }
  }
  const std::string path = pathFor(sessionId);
  {
    std::lock_guard lk(mu_);
    if (auto it = writers_.find(path); it != writers_.end()) (void)flushLocked(path, it->second);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (errno == ENOENT || !std::filesystem::exists(path, ec))
      return std::optional<SessionSummary>();
    return errnoError(errno, "open " + path);
  }
  SessionMeta m;
  // The file name serves as the id until an entry supplies the real one, which may hold characters
  // that FileID replaced.
  m.sessionId = std::filesystem::path(path).stem().string();
  for (std::string line; std::getline(in, line);) {
    // A single line above 64 KiB fails the whole summary.
    if (line.size() > 64 * 1024)
      return makeError(Errc::kTooLarge, "read " + path + ": token too long");
    auto e = parseEntry(line);
    if (!e) continue;
    if (auto id = text::trimAsciiSpace(e->sessionId); !id.empty()) m.sessionId = id;
    noteEntry(m, *e);
  }
  if (in.bad()) return makeError(Errc::kIo, "read " + path);
  if (m.entryCount == 0) return std::optional<SessionSummary>();
  std::lock_guard lk(mu_);
  // Kept so that the next call is answered from memory and later appends count on from here.
  meta_[sessionId] = m;
  return std::optional(summaryFromMeta(m));
}

// Newest first; a limit of zero or less returns all entries.
Result<std::vector<Entry>> Store::Recent(const std::string& sessionId, int limit) {
  auto all = readEntries(sessionId);
  if (!all) return all;
  sortByTime(*all, false);
  if (limit > 0 && all->size() > static_cast<size_t>(limit))
    all->resize(static_cast<size_t>(limit));
  return all;
}

Result<std::vector<SessionSummary>> Store::Sessions(int limit) {
  auto ids = listSessions();
  if (!ids) return std::move(ids).error();
  std::vector<SessionSummary> out;
  for (const auto& id : *ids) {
    auto s = summaryOf(id);
    // A session that is empty or cannot be read is left out, so one bad file does not fail the
    // list.
    if (s && *s) out.push_back(std::move(**s));
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return a.lastTime > b.lastTime;
  });
  // Cut after the sort, so the sessions with the latest activity are the ones that stay.
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// The second value is the number of entries before paging. With 10 entries, offset 8 and limit 4
// the page holds the last two and the count is 10; an offset past the end gives an empty page with
// the same count.
Result<std::pair<std::vector<Entry>, int64_t>> Store::Session(const std::string& sessionId,
                                                              int limit, int offset,
                                                              std::string_view order) {
  auto all = readEntries(sessionId);
  if (!all) return std::move(all).error();
  sortByTime(*all, isAsc(order));
  const auto count = static_cast<int64_t>(all->size());
  offset = std::max(offset, 0);
  std::vector<Entry> page;
  if (offset < count) {
    size_t end =
        (limit <= 0 || offset + limit > count) ? all->size() : static_cast<size_t>(offset + limit);
    page.assign(all->begin() + offset, all->begin() + static_cast<std::ptrdiff_t>(end));
  }
  return std::pair{std::move(page), count};
}

Result<std::pair<std::vector<SearchResult>, int64_t>> Store::Search(SearchOptions o) {
  if (o.limit <= 0) o.limit = 200;
  o.offset = std::max(o.offset, 0);
  std::vector<std::string> ids;
  if (auto id = text::trimAsciiSpace(o.sessionId); !id.empty()) {
    ids.emplace_back(id);
  } else {
    auto listed = listSessions();
    if (!listed) return std::move(listed).error();
    ids = std::move(*listed);
  }
  auto given = [](const std::string& s) { return !text::trimAsciiSpace(s).empty(); };
  // All given filters must hold, and a blank filter is ignored. Each is a substring test without
  // regard to case, except the data key, which must match as a whole.
  auto matches = [&](const Entry& e) {
    if (given(o.query)) {
      // The newlines between the fields stop an ordinary query from matching across two of them.
      // The data is searched as JSON text, so its keys are found too.
      std::string all = e.sessionId + "\n" + e.component + "\n" + e.peerId + "\n" + e.event + "\n" +
                        e.message + "\n" + (e.data.empty() ? "" : json::Marshal(toJson(e)["data"]));
      if (!containsFold(all, o.query)) return false;
    }
    if (given(o.component) && !containsFold(e.component, o.component)) return false;
    if (given(o.event) && !containsFold(e.event, o.event)) return false;
    if (given(o.peerId) && !containsFold(e.peerId, o.peerId)) return false;
    if (given(o.dataKey) || given(o.dataValue)) {
      if (e.data.empty()) return false;
      if (given(o.dataKey)) {
        for (const auto& [k, v] : e.data) {
          if (equalFold(text::trimAsciiSpace(k), text::trimAsciiSpace(o.dataKey))) {
            // The first key that matches decides the result; without a value to look for, having
            // the key is enough.
            return !given(o.dataValue) || containsFold(valueText(v), o.dataValue);
          }
        }
        return false;
      }
      for (const auto& [k, v] : e.data) {
        if (containsFold(valueText(v), o.dataValue)) return true;
      }
      return false;
    }
    return true;
  };
  std::vector<SearchResult> out;
  int64_t total = 0;
  for (const auto& id : ids) {
    auto all = readEntries(id);
    if (!all) continue;
    // Newest first within a session. Sessions follow each other in id order, and the results are
    // not merged by time.
    sortByTime(*all, false);
    for (auto& e : *all) {
      if (!matches(e)) continue;
      ++total;
      // Matches beyond the page are still counted. With offset 2 and limit 3 the third to fifth
      // are kept, while total goes on to the end.
      if (total <= o.offset || out.size() >= static_cast<size_t>(o.limit)) continue;
      out.push_back({id, e});
    }
  }
  return std::pair{std::move(out), total};
}

Result<Summary> Store::Summarize(int limit) {
  auto ids = listSessions();
  if (!ids) return std::move(ids).error();
  Summary s;
  // Counts every listed session, including those whose entries cannot be read below.
  s.totalSessions = static_cast<int64_t>(ids->size());
  std::map<std::string, int64_t> roles, scopes, components, events, structured, peers;
  for (const auto& id : *ids) {
    auto all = readEntries(id);
    if (!all) continue;
    for (const auto& e : *all) {
      ++s.totalEntries;
      const bool terminal = isTerminal(e.event);
      ++(terminal ? s.terminalEntryCount : s.structuredEntryCount);
      // Entries without a time are left out of the range; otherwise an empty text would sort
      // before every real time.
      if (!e.time.empty() && (s.firstTime.empty() || e.time < s.firstTime)) s.firstTime = e.time;
      if (!e.time.empty() && e.time > s.lastTime) s.lastTime = e.time;
      std::string comp(text::trimAsciiSpace(e.component));
      if (!comp.empty()) {
        components[comp]++;
        std::vector<std::string> parts;
        // Splits at the dots: "halvik.a.b" gives role "a" and scope "b", and further parts are
        // ignored. At the last part dot is npos, and substr then runs to the end.
        for (size_t start = 0;;) {
          size_t dot = comp.find('.', start);
          parts.push_back(comp.substr(start, dot - start));
          if (dot == std::string::npos) break;
          start = dot + 1;
        }
        if (parts.size() >= 2 && equalFold(parts[0], "halvik")) {
          if (auto r = text::trimAsciiSpace(parts[1]); !r.empty()) roles[std::string(r)]++;
          if (parts.size() >= 3) {
            if (auto sc = text::trimAsciiSpace(parts[2]); !sc.empty()) scopes[std::string(sc)]++;
          }
        }
      }
      if (auto ev = text::trimAsciiSpace(e.event); !ev.empty()) {
        events[std::string(ev)]++;
        if (!terminal) structured[std::string(ev)]++;
      }
      if (auto p = text::trimAsciiSpace(e.peerId); !p.empty()) peers[std::string(p)]++;
    }
  }
  // The limit applies to each list separately, and topCounts puts 8 in place of one that is not
  // positive.
  s.roles = topCounts(roles, limit);
  s.scopes = topCounts(scopes, limit);
  s.components = topCounts(components, limit);
  s.events = topCounts(events, limit);
  s.structuredEvents = topCounts(structured, limit);
  s.peers = topCounts(peers, limit);
  return s;
}

Result<SessionBundle> Store::Bundle(const std::string& sessionIdIn, int limit, int offset,
                                    std::string_view order, int tail,
                                    const std::vector<std::string>& requested, int eventLimit) {
  SessionBundle b;
  const std::string sessionId(text::trimAsciiSpace(sessionIdIn));
  // A blank id, an unknown session and one without entries all give a default bundle rather than
  // an error.
  if (sessionId.empty()) return b;
  auto summary = summaryOf(sessionId);
  if (!summary) return std::move(summary).error();
  if (!*summary) return b;
  auto all = readEntries(sessionId);
  if (!all) return std::move(all).error();
  if (all->empty()) return b;
  const bool asc = isAsc(order);
  sortByTime(*all, asc);
  const int count = static_cast<int>(all->size());

  int start = 0, size = 0;
  // A positive tail takes the place of both limit and offset.
  if (tail > 0) {
    size = std::min(tail, count);
  } else {
    size = limit;
    start = std::max(offset, 0);
  }
  if (start > count) start = count;
  // With 10 entries, start 2 and size 3 the page ends at 5, which becomes the next offset. Start 8
  // with size 5 is cut to 10, and nothing more follows.
  int end = (size <= 0 || start + size > count) ? count : start + size;
  b.entries.assign(all->begin() + start, all->begin() + end);

  std::vector<std::string> events;
  for (const auto& r : requested) {
    std::string t(text::trimAsciiSpace(r));
    if (t.empty()) continue;
    bool dup = false;
    // Requested names that differ only in case count once, in the spelling given first.
    for (const auto& e : events) dup = dup || equalFold(e, t);
    if (!dup) events.push_back(t);
  }
  if (eventLimit <= 0) eventLimit = 20;

  // At least 20 structured entries are allowed even for a smaller event limit: 5 gives 20, and 50
  // gives 50.
  const size_t structuredMax = static_cast<size_t>(std::max(eventLimit, 20));
  // Runs over the whole session, not just the page, so the counts do not change from page to page.
  for (const auto& e : *all) {
    if (isTerminal(e.event)) {
      ++b.terminalEntryCount;
    } else {
      ++b.structuredEntryCount;
      if (b.structuredEntries.size() < structuredMax) b.structuredEntries.push_back(e);
    }
  }
  for (const auto& ev : events) {
    std::vector<Entry> hits;
    for (const auto& e : *all) {
      // The entries are already sorted, so the limit keeps the newest hits, or the oldest for
      // ascending order.
      if (hits.size() >= static_cast<size_t>(eventLimit)) break;
      if (equalFold(text::trimAsciiSpace(e.event), ev)) hits.push_back(e);
    }
    // An event without hits gets no key here but still appears in requestedEvents.
    if (!hits.empty()) b.eventHits[ev] = std::move(hits);
  }

  // Names come from the page only. Blank ones may go into the sets because firstSorted drops them.
  std::set<std::string> comps, evs;
  for (const auto& e : b.entries) {
    comps.insert(std::string(text::trimAsciiSpace(e.component)));
    evs.insert(std::string(text::trimAsciiSpace(e.event)));
  }
  b.sessionId = sessionId;
  b.summary = std::move(**summary);
  b.entryCount = static_cast<int64_t>(b.entries.size());
  b.limit = static_cast<int>(b.entries.size());
  b.totalEntryCount = count;
  b.offset = start;
  b.order = asc ? "asc" : "desc";
  b.tail = tail > 0 ? std::min(tail, count) : tail;
  b.hasMore = end < count;
  if (b.hasMore) b.nextOffset = end;
  b.components = firstSorted(comps, 16);
  b.events = firstSorted(evs, 24);
  b.requestedEvents = events;
  b.eventLimit = eventLimit;
  return b;
}

}  // namespace zv::logcenter
