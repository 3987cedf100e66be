/*
 * Builds entries from two sources and hands them to an Appender. Feature events go from LogRole
 * through ComponentFor and Log to the process-wide default logger, while raw terminal bytes are
 * gathered by TerminalWriter and cut into lines. The default logger and the role alias are shared
 * by the whole process, each behind its own lock; a writer has a lock of its own.
 */
#include "core/logcenter/events.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <chrono>
#include <ctime>
#include <shared_mutex>

#include "core/text/space.h"

namespace zv::logcenter {

namespace {

std::shared_mutex gDefaultMu;
std::shared_ptr<const EventLogger> gDefault;  // guarded by gDefaultMu

std::mutex gAliasMu;
std::string gAliasRole, gAliasReplacement;  // guarded by gAliasMu

}  // namespace

// The entry's peer id stays empty, because this logger holds none.
void EventLogger::Log(std::string_view component, std::string_view event, std::string_view message,
                      const Data& data) const {
  if (!sink_ || sessionId_.empty()) return;
  Entry e;
  e.time = nowText();
  e.sessionId = sessionId_;
  e.component = text::trimAsciiSpace(component);
  e.event = text::trimAsciiSpace(event);
  e.message = text::trimAsciiSpace(message);
  e.data = data;
  (void)sink_->Append(e);
}

void SetDefaultEventLogger(std::shared_ptr<const EventLogger> logger) {
  std::unique_lock lk(gDefaultMu);
  gDefault = std::move(logger);
}

// Returns a counted reference, so the lock is free again before the sink runs, and a logger
// replaced meanwhile lives until its last user is done.
std::shared_ptr<const EventLogger> DefaultEventLogger() {
  std::shared_lock lk(gDefaultMu);
  return gDefault;
}

void SetRoleAlias(std::string role, std::string replacement) {
  std::lock_guard lk(gAliasMu);
  gAliasRole = std::move(role);
  gAliasReplacement = std::move(replacement);
}

// Trimming comes before the alias is compared: with "listener" aliased to "zarvane", " listener "
// and "runtime" give "halvik.zarvane.runtime".
std::string ComponentFor(std::string_view role, std::string_view scope) {
  role = text::trimAsciiSpace(role);
  scope = text::trimAsciiSpace(scope);
  std::string r(role);
  {
    std::lock_guard lk(gAliasMu);
    // An empty replacement turns the alias off, which is also the state before SetRoleAlias is
    // called.
    if (r == gAliasRole && !gAliasReplacement.empty()) r = gAliasReplacement;
  }
  std::string c = "halvik";
  if (!r.empty()) c += "." + r;
  if (!scope.empty()) c += "." + std::string(scope);
  return c;
}

void Log(std::string_view component, std::string_view event, std::string_view message,
         const Data& data) {
  if (auto l = DefaultEventLogger()) l->Log(component, event, message, data);
}

void LogRole(std::string_view role, std::string_view scope, std::string_view event,
             std::string_view message, const Data& data) {
  Log(ComponentFor(role, scope), event, message, data);
}

std::string NewSessionID(std::string_view role) {
  while (!role.empty() && (role.front() == '-' || role.front() == ' ')) role.remove_prefix(1);
  while (!role.empty() && (role.back() == '-' || role.back() == ' ')) role.remove_suffix(1);
  unsigned char rnd[6];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("{}-{}", role, ns);
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string hex;
  // Two digits per byte, zero padded, so six bytes always give twelve digits.
  for (unsigned char b : rnd) hex += fmt::format("{:02x}", b);
  return fmt::format("{}-{}-{}", role.empty() ? std::string_view("session") : role, stamp, hex);
}

TerminalWriter::TerminalWriter(std::shared_ptr<Appender> sink, std::string sessionId,
                               std::string component, std::string peerId, std::string event,
                               std::string stream, Data context)
    : sink_(std::move(sink)),
      sessionId_(text::trimAsciiSpace(sessionId)),
      component_(text::trimAsciiSpace(component)),
      peerId_(text::trimAsciiSpace(peerId)),
      event_(text::trimAsciiSpace(event)),
      stream_(text::trimAsciiSpace(stream)),
      context_(std::move(context)) {}

// Takes any split of the bytes: "a\r\n\r\n" gives the line "a" and an empty one, which lineLocked
// drops. The lock is held while the sink runs, which keeps lines in order but means that a sink
// must not call back into the same writer.
void TerminalWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(mu_);
  pending_.append(bytes);
  size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl + 1);
    pending_.erase(0, nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lineLocked(line);
  }
}

void TerminalWriter::Close() {
  std::lock_guard lk(mu_);
  if (pending_.empty()) return;
  std::string line = std::move(pending_);
  // A moved-from string has no promised content, so it is emptied explicitly; a second Close()
  // then finds nothing.
  pending_.clear();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  lineLocked(line);
}

// The new values also apply to a line already begun, since lineLocked reads them when the line
// ends.
void TerminalWriter::UpdateContext(std::string component, std::string peerId, Data context) {
  std::lock_guard lk(mu_);
  component_ = text::trimAsciiSpace(component);
  peerId_ = text::trimAsciiSpace(peerId);
  context_ = std::move(context);
}

void TerminalWriter::SetSink(std::shared_ptr<Appender> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

// The caller holds mu_. Without a sink the line is lost, not kept for a later one.
void TerminalWriter::lineLocked(std::string_view line) {
  if (!sink_) return;
  line = text::trimAsciiSpace(line);
  if (line.empty()) return;
  Entry e;
  e.time = nowText();
  e.sessionId = sessionId_;
  e.component = component_;
  e.peerId = peerId_;
  e.event = event_.empty() ? "terminal.line" : event_;
  e.message = line;
  e.data = context_;
  // Set after the context is copied, so the writer's stream wins over a "stream" field in the
  // context.
  if (!stream_.empty()) e.data["stream"] = stream_;
  (void)sink_->Append(e);
}

}  // namespace zv::logcenter
