/*
 * Starts helper programs and answers questions about the process from its environment and /proc.
 * OpenBrowser and StartDetached both build an argument list and hand it to spawn, which leaves a
 * detached thread to collect the child's exit status. A returned process id therefore says that
 * the program started, not that it succeeded.
 */
#include "platform/desktop/desktop.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace zv::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<int> spawn(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  // The pointers borrow the strings in argv, so argv must outlive the spawn call, and it must hold
  // at least the program name.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return errnoError(rc, "start " + argv[0]);
  // Reap it in the background so that it leaves no zombie; nobody waits for its result.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

}  // namespace

bool RunsUnderServiceManager() {
  std::string explicitFlag = env("HALVIK_UNDER_SERVICE_MANAGER");
  if (explicitFlag == "1") return true;
  if (explicitFlag == "0") return false;
  return !env("INVOCATION_ID").empty() || !env("NOTIFY_SOCKET").empty();
}

void OpenBrowser(std::string_view url) {
  std::string browser = env("BROWSER");
  if (!browser.empty()) {
    // Like other desktop programs, take the first of a colon-separated list of commands.
    std::string cmd = browser.substr(0, browser.find(':'));
    std::vector<std::string> argv;
    std::istringstream words(cmd);
    bool placed = false;
    for (std::string w; words >> w;) {
      // BROWSER="viewer --tab=%s:other" is cut to "viewer --tab=%s" and becomes two arguments,
      // viewer and --tab=<address>. Splitting before substituting keeps the address within one
      // argument.
      if (auto p = w.find("%s"); p != std::string::npos) {
        w.replace(p, 2, url);
        placed = true;
      }
      argv.push_back(w);
    }
    if (!argv.empty()) {
      if (!placed) argv.emplace_back(url);
      if (spawn(argv)) return;
    }
  }
  (void)spawn({"xdg-open", std::string(url)});
}

Result<std::string> SelfExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errnoError(errno, "readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

Result<int> StartDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv);
}

}  // namespace zv::platform
