/*
 * Builds a child's arguments and environment, spawns it with its streams redirected, and tracks it
 * by pid until it is reaped. Program is a thin layer over Child that puts the launcher and the
 * program's path before the arguments and fills in the options. pid_ carries the state: positive
 * from a successful spawn until wait() collects the exit status, -1 otherwise, which turns the
 * other calls into no-ops.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zv::test {

using namespace std::chrono_literals;

ProgramDir::ProgramDir(std::string_view prefix) : ScratchDir(prefix) {
  fs::create_directories(state());
}

Child::Child(std::vector<std::string> argv, const ChildOptions& o) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (std::find(o.unsetEnv.begin(), o.unsetEnv.end(), key) != o.unsetEnv.end() ||
        o.setEnv.contains(key)) {
      continue;
    }
    envs.push_back(kv);
  }
  // Added whatever unsetEnv says: HALVIK_STATE_DIR is in both for a Machine, and the child gets
  // the Machine's value.
  for (const auto& [k, v] : o.setEnv) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // The pointers are taken once envs is complete, since a push_back could move the strings they
  // point into.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Actions run in the order added, so relative output paths resolve below workDir.
  if (!o.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workDir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!o.stdoutFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, o.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (!o.stderrFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, o.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  const int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
}

bool Child::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be collected by wait(), which still gets its exit code;
  // si_pid stays 0 while there is nothing to collect.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

bool Child::setOpenFileLimit(unsigned long n) {
  if (pid_ <= 0) return false;
  rlimit lim{n, n};
  return ::prlimit(pid_, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

void Child::signal(int sig) {
  // Without the check, a pid_ of -1 would make kill() signal every process the test has rights to.
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The kernel may reuse the pid from here on, so it is forgotten; a second wait() returns -1
      // at once.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

std::string programPath() {
  const char* bin = std::getenv("ZARVANE_BIN");
  return bin != nullptr ? bin : ZV_ZARVANE_BIN;
}

namespace {

ChildOptions programOptions(const fs::path& dir, std::map<std::string, std::string> env) {
  env.emplace("HALVIK_UNDER_SERVICE_MANAGER", "0");
  return {.workDir = dir,
          .setEnv = std::move(env),
          .unsetEnv = {"HALVIK_STATE_DIR", "BROWSER", "HALVIK_ADMINPASS", "HALVIK_UIPACK",
                       "HALVIK_BOTREPLY", "INVOCATION_ID", "NOTIFY_SOCKET"},
          .stdoutFile = dir / "stdout.txt",
          .stderrFile = dir / "stderr.txt"};
}

std::vector<std::string> withProgram(std::vector<std::string> args,
                                     std::vector<std::string> launcher) {
  args.insert(args.begin(), programPath());
  args.insert(args.begin(), launcher.begin(), launcher.end());
  return args;
}

}  // namespace

// dir_ is declared before child_, so it is set when programOptions() reads it. The folder must
// exist already, as the child changes into it and opens its output files there.
Program::Program(fs::path dir, std::vector<std::string> args,
                 std::map<std::string, std::string> env, std::vector<std::string> launcher)
    : dir_(std::move(dir)),
      child_(withProgram(std::move(args), std::move(launcher)),
             programOptions(dir_, std::move(env))) {}

}  // namespace zv::test
