// Process-level jobs: restarting into a replaced executable, and the profiling endpoint.
//
// ScheduleSelfRestart() restarts 1.5 s later on a thread of its own: under the service
// manager the process exits with 1 so that the manager starts the new binary; otherwise it
// starts /proc/self/exe again with the same arguments, standard streams and working folder
// and exits 0 at once. StartPprof(addr) serves a small index of this process's facts
// (threads, memory, open files) under "/debug/pprof/" and the command line as the entry shows
// it (secrets hidden). Failures are logged, never returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/logger.h"

namespace zv::proc {

void SetLogger(LogHook hook);
// The command-line arguments after the program name, for the restart.
void SetArgs(std::vector<std::string> args);
// Run before exiting under the service manager (the entry closes the run log here).
void SetBeforeServiceExit(std::function<void()> fn);

void ScheduleSelfRestart();
// Serves the profiling index on addr; its "cmdline" page shows `shownArgs` (the command line
// after the program name, with secrets already hidden by the caller), never the raw one.
void StartPprof(std::string_view addr, std::vector<std::string> shownArgs = {});

// The index page's facts, one "name: value" per line, from /proc/self.
std::string processFacts();

// The restart itself; exposed for the entry's checks. exitFn ends the process.
void restartNow(const std::function<void(int)>& exitFn);

}  // namespace zv::proc
