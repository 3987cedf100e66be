/*
 * Keeps the list of places the process log writes to, built from the standard-error echo, the
 * run's log file and a terminal writer handed in by the log center. setupLogging stores these
 * parts under one lock and calls applyOutputs, which builds the sinks, keeps a copy and hands the
 * list to proclog. logPlain writes to that copy directly. The terminal hook must be set before
 * InitLocal, so that a writer it hands over reaches the outputs.
 */
#include "client/logs/logging.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/logcenter/reporter.h"
#include "core/logcenter/setup.h"
#include "core/proclog/proclog.h"

namespace zv::logs {

namespace fs = std::filesystem;

namespace {

// The console log writer: standard error (or nothing) and the run log file, plus the run
// log's terminal writer while a session runs. Rebuilt whenever one of them changes.
struct Outputs {
  std::mutex mu;
  bool echo = true;                                     // guarded by mu
  std::shared_ptr<RotatingLog> file;                    // guarded by mu
  std::shared_ptr<logcenter::TerminalWriter> terminal;  // guarded by mu
  // The list last built by applyOutputs, kept for logPlain to copy.
  std::vector<proclog::Sink> sinks;                     // guarded by mu
};

Outputs& outputs() {
  static Outputs o;
  return o;
}

void applyOutputs() {
  auto& o = outputs();
  std::vector<proclog::Sink> sinks;
  {
    std::lock_guard lk(o.mu);
    if (o.echo) sinks.push_back(proclog::stderrSink());
    // The sink holds its own shared pointer, so the file stays alive as long as a list still
    // refers to it.
    if (auto f = o.file) sinks.push_back([f](std::string_view line) { (void)f->Write(line); });
    if (auto t = o.terminal) sinks.push_back([t](std::string_view line) { t->Write(line); });
    o.sinks = sinks;
  }
  // Called with mu released, so proclog is not entered while the lock is held.
  proclog::SetOutput(std::move(sinks));
}

std::string workingDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? "the working directory" : p.string();
}

}  // namespace

bool consoleEchoFor(std::string_view mode) {
  if (mode == "plain") return true;
  return !(::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO));
}

std::string runLogFileName(std::string_view product) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("halvik_{}_{}.log", product, stamp);
}

void logPlain(std::string_view message) {
  std::vector<proclog::Sink> sinks;
  {
    std::lock_guard lk(outputs().mu);
    sinks = outputs().sinks;
  }
  std::string line = proclog::formatHeader(std::chrono::system_clock::now(), true);
  line += message;
  if (line.back() != '\n') line += '\n';
  // The list is empty before the first applyOutputs, and also with echo off and neither file nor
  // terminal; the line then still goes to standard error.
  if (sinks.empty()) sinks.push_back(proclog::stderrSink());
  for (const auto& s : sinks) s(line);
}

std::string setupLogging(const LoggingOptions& opts) {
  {
    std::lock_guard lk(outputs().mu);
    outputs().echo = opts.consoleEcho;
  }
  logcenter::SetOutputHook([](std::shared_ptr<logcenter::TerminalWriter> t) {
    {
      std::lock_guard lk(outputs().mu);
      outputs().terminal = std::move(t);
    }
    // applyOutputs takes the same non-recursive mutex, so the lock above has to end first.
    applyOutputs();
  });
  logcenter::SetAppVersion(opts.version);
  logcenter::Reporter::SetLogger([](std::string_view line) { logPlain(line); });

  const std::string path = (fs::path(opts.logsDir) / runLogFileName(opts.product)).string();
  std::shared_ptr<RotatingLog> file;
  std::error_code ec;
  fs::create_directories(opts.logsDir, ec);
  if (!ec) fs::permissions(opts.logsDir, fs::perms(0755), ec);
  std::error_code dirEc;
  // An error matters only when no directory is there: an existing one whose mode cannot be changed
  // is still used.
  if (ec && !fs::is_directory(opts.logsDir, dirEc)) {
    // The sinks are applied before the warning, so that it goes to the outputs chosen for this
    // run.
    applyOutputs();
    proclog::Logf("warning: no log file this run: cannot create the logs directory in {}: {}",
                  workingDir(), errnoError(ec.value(), "mkdir " + opts.logsDir).text);
  } else {
    auto opened = RotatingLog::Open(path, opts.limits);
    if (!opened) {
      applyOutputs();
      proclog::Logf("warning: no log file this run: cannot create {}: {}", path,
                    opened.error().text);
    } else {
      file = std::move(*opened);
      // Runs after the open, so this run's file counts as one of keepRuns: with 20, it and 19
      // older runs stay.
      pruneOldRunLogs(opts.logsDir, opts.product, opts.keepRuns);
      pruneOldRunLogs(opts.logsDir, "listener", opts.keepRuns);
      {
        std::lock_guard lk(outputs().mu);
        outputs().file = file;
      }
      logcenter::InitLocal(opts.product);
    }
  }
  logcenter::ResetOutput();
  applyOutputs();
  proclog::Logf("=== halvik started: {} mode={} args=[{}] ===", opts.version, opts.product,
                fmt::join(opts.args, " "));
  if (file) {
    proclog::Logf("logging to {}", path);
    return path;
  }
  proclog::Logf("logging to this stream only — no file was written under {}", workingDir());
  return {};
}

}  // namespace zv::logs
