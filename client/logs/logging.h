// Logging set-up of a running listener. Before it, process-log lines go to standard error
// and the log tail only. setupLogging() opens this run's log file under "logs" (pruning old
// runs), starts the run-log session when the file exists, and points the process log at:
// standard error (when echo is on), the file, and the run log's terminal writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/logs/rotating_log.h"

namespace zv::logs {

struct LoggingOptions {
  std::string logsDir = "logs";
  std::string product = "zarvane";  // the file name's product part
  bool consoleEcho = true;          // copy lines to standard error
  std::vector<std::string> args;    // the command line after the program name
  std::string version;              // the build version
  RotatingLog::Limits limits;       // part size and parts kept
  int keepRuns = 20;
};

// Echo is on unless standard input and standard output are both terminals; "plain"
// always echoes.
bool consoleEchoFor(std::string_view mode);

// Returns the path of the log file, or an empty text when this run has none.
std::string setupLogging(const LoggingOptions& opts);

// "halvik_zarvane_20260102-030405.log" for the current local time.
std::string runLogFileName(std::string_view product);

// Writes one line to the process log's outputs without adding it to the log tail (for lines
// that must not reach the tail, such as the uploader's own trouble).
void logPlain(std::string_view message);

}  // namespace zv::logs
