/*
 * Replaces the running process with a fresh start of its executable, and serves facts about it
 * over HTTP. A restart waits on a detached thread, then either exits with 1 for the service
 * manager or launches a copy and exits with 0. The log hook, saved arguments and exit hook are
 * process-wide and shared between threads, so they are copied out under one mutex and used after
 * it is released. SetArgs has to run before a restart, or the copy starts without arguments.
 */
#include "platform/proc/proc.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base/context.h"
#include "core/http/server.h"
#include "platform/desktop/desktop.h"

namespace zv::proc {

namespace {

std::mutex gMu;
LogHook gLog;                       // guarded by gMu
std::vector<std::string> gArgs;     // guarded by gMu
std::function<void()> gBeforeExit;  // guarded by gMu

// The hook is called with gMu released: the mutex is not recursive, so a hook that called
// SetLogger would otherwise deadlock, and a slow one would block the setters.
void logLine(const std::string& line) {
  LogHook hook;
  {
    std::lock_guard lk(gMu);
    hook = gLog;
  }
  if (hook) hook(line);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// exitFn is reached only once the new process has started. On either failure the function logs and
// returns, which leaves the current process running.
void reexecSelf(const std::function<void(int)>& exitFn) {
  auto exe = platform::SelfExecutable();
  if (!exe) {
    logLine(
        fmt::format("[update] cannot find my own path to restart: {}; leave and start it by hand",
                    exe.error().text));
    return;
  }
  std::vector<std::string> args;
  {
    std::lock_guard lk(gMu);
    args = gArgs;
  }
  auto pid = platform::StartDetached(*exe, args);
  if (!pid) {
    logLine(
        fmt::format("[update] could not launch the new binary: {}; the old one is still running",
                    pid.error().text));
    return;
  }
  logLine(fmt::format("[update] launched the new binary (pid {}); exiting", *pid));
  exitFn(0);
}

}  // namespace

void SetLogger(LogHook hook) {
  // An empty hook is ignored and the earlier one stays, so logging cannot be switched off this
  // way.
  if (!hook) return;
  std::lock_guard lk(gMu);
  gLog = std::move(hook);
}

void SetArgs(std::vector<std::string> args) {
  std::lock_guard lk(gMu);
  gArgs = std::move(args);
}

void SetBeforeServiceExit(std::function<void()> fn) {
  std::lock_guard lk(gMu);
  gBeforeExit = std::move(fn);
}

void restartNow(const std::function<void(int)>& exitFn) {
  if (platform::RunsUnderServiceManager()) {
    logLine("[update] exiting non-zero so the service manager restarts into the new binary");
    std::function<void()> before;
    {
      std::lock_guard lk(gMu);
      before = gBeforeExit;
    }
    // The hook runs after the last log line and before exitFn, so it can close what that line was
    // written to.
    if (before) before();
    exitFn(1);
    // exitFn may return, as it does when a test passes one that just records the code; without
    // this return a second copy would be launched as well.
    return;
  }
  reexecSelf(exitFn);
}

void ScheduleSelfRestart() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    restartNow([](int code) {
      // _exit skips the usual flushing of stdio buffers, so pending output is written out first.
      std::fflush(nullptr);
      ::_exit(code);
    });
  }).detach();
}

std::string processFacts() {
  std::ostringstream out;
  out << "pid: " << ::getpid() << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    for (std::string_view key : {"Threads:", "VmRSS:", "VmHWM:", "VmSize:", "VmData:"}) {
      if (line.starts_with(key)) {
        std::string value = line.substr(key.size());
        // For "VmRSS:\t  5120 kB" the key takes six characters, the blanks are dropped, and the
        // output line is "VmRSS: 5120 kB".
        value.erase(0, value.find_first_not_of(" \t"));
        out << std::string(key.substr(0, key.size() - 1)) << ": " << value << "\n";
      }
    }
  }
  int fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  // With descriptors 0, 1 and 2 open, the listing adds its own, so four entries give 3. If the
  // directory cannot be opened, the count is 0.
  out << "open files: " << (fds > 0 ? fds - 1 : 0) << "\n";  // less the listing's own
  return out.str();
}

void StartPprof(std::string_view addrIn, std::vector<std::string> shownArgs) {
  std::string addr(addrIn);
  if (addr.empty()) return;
  // NUL-separated like /proc/self/cmdline, program name first.
  std::string cmdline = "zarvane";
  cmdline.push_back('\0');
  for (const auto& a : shownArgs) {
    cmdline += a;
    cmdline.push_back('\0');
  }
  // Both strings are captured by value because the thread outlives this call and the caller's
  // view.
  std::thread([addr, cmdline] {
    logLine(fmt::format("[pprof] serving on http://{}/debug/pprof/", addr));
    auto l = http::Listener::bind(addr);
    if (!l) {
      logLine(fmt::format("[pprof] server stopped: {}", l.error().text));
      return;
    }
    http::Mux mux;
    mux.handle("/debug/pprof/", [cmdline](const http::Request& req, http::Response& w) {
      if (req.path == "/debug/pprof/cmdline") {
        w.setHeader("Content-Type", "text/plain; charset=utf-8");
        w.body = cmdline;
        return;
      }
      if (req.path != "/debug/pprof/") {
        w.error(404, "Unknown profile");
        return;
      }
      w.setHeader("Content-Type", "text/html; charset=utf-8");
      w.body = "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/\n<pre>\n" +
               htmlEscape(processFacts()) +
               "</pre>\n<a href=\"cmdline\">cmdline</a>: the command line of this process\n"
               "</body></html>\n";
    });
    // The endpoint lives as long as the process.
    auto st = http::serve(Context::root(), std::move(*l), mux.handler());
    logLine(fmt::format("[pprof] server stopped: {}", st ? "server closed" : st.error().text));
  }).detach();
}

}  // namespace zv::proc
