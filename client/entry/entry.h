// The program's entry: the flags, the requests that end the program at once, the choice of
// the front end, the hand-over to a copy that already runs, the boot (logging, management
// settings, profiling) and the listener. ZarvaneMain() returns the process's exit code:
// 0 normal end (also -version, -h, a hand-over), 1 the listener failed, 2 a bad flag, an
// unknown -ui value or invalid management settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/flags/flags.h"

namespace zv::entry {

inline constexpr std::string_view kRole = "listener";
inline constexpr std::string_view kDefaultAdminAddr = "127.0.0.1:34120";
// No public services exist for this system: by default nothing is contacted or uploaded.
inline constexpr std::string_view kDefaultWebURL = "";
inline constexpr std::string_view kDefaultAccountURL = "";
inline constexpr std::string_view kDefaultLogEndpoint = "";

struct commonFlags {
  std::string *ui, *uiPack, *adminAddr, *adminPass, *adminCert, *adminKey, *pprof;
  bool *natDebug, *install, *uninstall;
  std::string *update, *updateSum;
  bool* version;
};
commonFlags registerCommonFlags(flags::FlagSet& fs);

struct productFlags {
  std::string* mode;
  int64_t* port;
  std::string *signal, *web, *logweb, *account, *room, *tenant;
  int64_t* wsPort;
  std::string *dirRoot, *region, *channels;
};
productFlags registerProductFlags(flags::FlagSet& fs);

// The -ui value trimmed and lower-cased: "auto" (also for ""), "window", "webui", "tui" or
// "plain"; anything else is `unknown -ui "<value as given>" (valid: ...)`.
Result<std::string> ParseMode(std::string_view value);

// The run-log upload base: -logweb (trimmed); else the default log endpoint when -web is its
// default; else empty (the listener then uses -web).
std::string uploadBase(std::string_view logweb, std::string_view web);

// The command line with the values of secret and pasted-code flags made safe to log.
std::vector<std::string> redactArgs(const std::vector<std::string>& args);

// True when a copy answers GET <base>/api/ready within `wait` (1.5 s) with "ready":true in
// the first 256 bytes of a 200 answer.
inline constexpr std::chrono::milliseconds kReadyProbeWait{1500};
bool halvikServingAt(std::string_view baseURL, std::chrono::milliseconds wait = kReadyProbeWait);

// Hands over to a copy that answers at the management address; true when this process is to
// end with 0. Messages go to out.
bool deferToRunningInstance(std::string_view role, std::string_view mode,
                            std::string_view adminAddr, std::ostream& out);

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// The whole start-up; returns the exit code. ctx is the process's root context (cancelled by
// the interrupt and terminate signals).
int ZarvaneMain(const std::vector<std::string>& args, ContextPtr ctx, Streams io);

}  // namespace zv::entry
