// Recording run-log events. Feature code calls LogRole(role, scope, event, message, data);
// it reaches the process-wide default event logger, which is absent until the run log is
// set up (setup.h) and again after it is closed, so events before or after go nowhere.
// The terminal writer turns the lines of the process log into "terminal.line" entries.
// Any thread may call these; the sinks run on the caller's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logcenter/entry.h"

namespace zv::logcenter {

class EventLogger {
 public:
  EventLogger(std::string sessionId, std::shared_ptr<Appender> sink)
      : sessionId_(std::move(sessionId)), sink_(std::move(sink)) {}
  // Makes an entry (now, trimmed texts, the data copied) and hands it to the sink; does
  // nothing without a sink or a session id.
  void Log(std::string_view component, std::string_view event, std::string_view message,
           const Data& data) const;
  const std::string& sessionId() const { return sessionId_; }

 private:
  const std::string sessionId_;
  const std::shared_ptr<Appender> sink_;
};

void SetDefaultEventLogger(std::shared_ptr<const EventLogger> logger);
std::shared_ptr<const EventLogger> DefaultEventLogger();

// The role written in place of another in components: SetRoleAlias("listener", "zarvane").
void SetRoleAlias(std::string role, std::string replacement);

// "halvik", then ".role" when the role is not empty (after the alias), then ".scope".
std::string ComponentFor(std::string_view role, std::string_view scope);

void Log(std::string_view component, std::string_view event, std::string_view message,
         const Data& data = {});
void LogRole(std::string_view role, std::string_view scope, std::string_view event,
             std::string_view message, const Data& data = {});

// "<role>-<YYYYMMDD>-<HHMMSS>-<12 hex digits>" in local time; the role is trimmed of blanks
// and hyphens ("session" when nothing is left).
std::string NewSessionID(std::string_view role);

// Turns written bytes into one entry per finished line; an unfinished line waits for its
// line feed or Close(). Lines reach the sink one at a time, in order.
class TerminalWriter {
 public:
  TerminalWriter(std::shared_ptr<Appender> sink, std::string sessionId, std::string component,
                 std::string peerId, std::string event, std::string stream, Data context);

  void Write(std::string_view bytes);
  void Close();
  void UpdateContext(std::string component, std::string peerId, Data context);
  void SetSink(std::shared_ptr<Appender> sink);

 private:
  void lineLocked(std::string_view line);

  std::mutex mu_;
  std::shared_ptr<Appender> sink_;  // guarded by mu_
  const std::string sessionId_;
  std::string component_;  // guarded by mu_
  std::string peerId_;     // guarded by mu_
  const std::string event_;
  const std::string stream_;
  Data context_;         // guarded by mu_
  std::string pending_;  // guarded by mu_
};

}  // namespace zv::logcenter
