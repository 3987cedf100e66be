#include "core/logcenter/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "core/logcenter/events.h"

namespace zv::logcenter {

namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kMemoryEntries = 2048;
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

bool isTerminal(std::string_view event) {
  event = trimSpace(event);
  constexpr std::string_view t = "terminal.line";
  return event.size() == t.size() &&
         std::equal(event.begin(), event.end(), t.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

Store::Store(std::string baseDir) : baseDir_(trimSpace(baseDir)) {
  flusher_ = std::thread([this] { flushLoop(); });
}

Store::~Store() { (void)Close(); }

std::string Store::FileID(std::string_view sessionId) {
  sessionId = trimSpace(sessionId);
  if (sessionId.empty()) return "unknown-session";
  std::string id(sessionId);
  for (char& c : id) {
    if (std::string_view("\\/:*?\"<>| ").find(c) != std::string_view::npos) c = '_';
  }
  return id;
}

Status Store::Append(const Entry& e) {
  if (trimSpace(e.sessionId).empty()) return {};
  std::lock_guard lk(mu_);
  return appendLocked(e);
}

Status Store::AppendBatch(const std::vector<Entry>& entries) {
  std::lock_guard lk(mu_);
  for (const auto& e : entries) ZV_TRY_STATUS(appendLocked(e));
  return {};
}

Status Store::appendLocked(Entry e) {
  if (e.time.empty()) e.time = nowText();
  std::error_code ec;
  std::filesystem::create_directories(baseDir_, ec);
  if (ec) return makeError(Errc::kIo, "mkdir " + baseDir_ + ": " + ec.message());
  std::filesystem::permissions(baseDir_, std::filesystem::perms(0755), ec);
  const std::string path =
      (std::filesystem::path(baseDir_) / (FileID(e.sessionId) + ".jsonl")).string();
  std::string line = marshalEntry(e);
  auto it = writers_.find(path);
  if (it == writers_.end()) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errnoError(errno, "open " + path);
    it = writers_.emplace(path, Writer{fd, {}}).first;
  }
  Writer& w = it->second;
  if (w.buf.size() + line.size() + 1 > kBufferSize) ZV_TRY_STATUS(flushLocked(path, w));
  w.buf.append(line).push_back('\n');

  auto& mem = memory_[e.sessionId];
  mem.push_back(e);
  if (mem.size() > kMemoryEntries) mem.pop_front();

  auto& m = meta_[e.sessionId];
  if (m.sessionId.empty()) m.sessionId = trimSpace(e.sessionId);
  m.entryCount++;
  const bool terminal = isTerminal(e.event);
  (terminal ? m.terminalEntryCount : m.structuredEntryCount)++;
  if (m.firstTime.empty() || e.time < m.firstTime) m.firstTime = e.time;
  if (m.lastTime.empty() || e.time >= m.lastTime) {
    m.lastTime = e.time;
    m.lastEvent = e.event;
    m.lastMessage = e.message;
  }
  if (auto c = trimSpace(e.component); !c.empty()) m.components.emplace(c);
  if (auto ev = trimSpace(e.event); !ev.empty()) {
    m.events.emplace(ev);
    if (!terminal) {
      m.lastStructuredEvent = e.event;
      m.lastStructuredMessage = e.message;
    }
  }
  return {};
}

Status Store::flushLocked(const std::string& path, Writer& w) {
  size_t off = 0;
  while (off < w.buf.size()) {
    ssize_t n = ::write(w.fd, w.buf.data() + off, w.buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = errnoError(n < 0 ? errno : EIO, "write " + path);
      // Forget this file: the next entry of the session opens it afresh instead of
      // failing on a broken handle for the rest of the run.
      ::close(w.fd);
      writers_.erase(path);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  w.buf.clear();
  return {};
}

void Store::flushAllLocked() {
  for (auto it = writers_.begin(); it != writers_.end();) {
    auto next = std::next(it);
    (void)flushLocked(it->first, it->second);
    it = next;
  }
}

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
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard lk(mu_);
  Status first;
  for (auto it = writers_.begin(); it != writers_.end();) {
    auto next = std::next(it);
    std::string path = it->first;
    int fd = it->second.fd;
    auto st = flushLocked(path, it->second);
    if (st) {
      if (::close(fd) != 0 && first) first = errnoError(errno, "close " + path);
      writers_.erase(path);
    } else if (first) {
      first = st;
    }
    it = next;
  }
  return first;
}

std::vector<Entry> Store::Recent(const std::string& sessionId, int limit) const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  auto it = memory_.find(sessionId);
  if (it == memory_.end()) return out;
  out.assign(it->second.rbegin(), it->second.rend());
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.time > b.time; });
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

std::optional<SessionMeta> Store::Meta(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = meta_.find(sessionId);
  if (it == meta_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zv::logcenter
