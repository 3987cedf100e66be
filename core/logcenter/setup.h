// Wiring of the run log for the process. The program entry calls, in this order:
//   InitLocal("zarvane")          once the run log file exists: a new session, its store under
//                                 logs/logcenter, the terminal writer, the default event logger;
//   EnableReporting(base, peerId) once the listener host runs: upload on (or off when blank);
//   Close()                       at the end: the last line, the last batch, the session file.
// ResetOutput() tells the output hook which terminal writer (if any) the process log should
// copy its lines into; the hook is set by the entry. These run one at a time on the start-up
// and exit paths; other threads reach the run log only through the default event logger.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/logcenter/events.h"
#include "core/logcenter/reporter.h"
#include "core/logcenter/store.h"

namespace zv::logcenter {

// Called with the current terminal writer, or null when the run log is off.
using OutputHook = std::function<void(std::shared_ptr<TerminalWriter>)>;
void SetOutputHook(OutputHook hook);

// Process facts put into the context data of the run ("app_version").
void SetAppVersion(std::string version);
// The store's folder; "logs/logcenter" below the working directory unless changed (tests).
void SetBaseDir(std::string dir);
// Upload tuning for tests; the defaults are the production values.
void SetReporterOptions(Reporter::Options opts);

void InitLocal(std::string_view role);
void EnableReporting(std::string_view base, std::string_view peerId);
void ResetOutput();
Status Close();

// The running session's id (empty before InitLocal) and whether an uploader exists.
std::string SessionID();
bool ReportingEnabled();

}  // namespace zv::logcenter
