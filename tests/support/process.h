// Starting processes in tests: a child process with its output captured to files and a
// bounded wait, and the program itself started as a person would start it on a fresh machine.
//
// Failures to start are recorded with ADD_FAILURE and show as started() == false. Every
// child still running when its object goes is killed (SIGKILL) and reaped, so a failing test
// leaves no process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"

namespace zv::test {

// The time-out of one request to a program a test started, where time-outs are not what the
// test checks: room for a busy machine or a sanitized build (ThreadSanitizer runs the
// program many times slower).
inline constexpr std::chrono::seconds kRequestRoom{20};

// A scratch folder holding an empty state/ folder, as the program finds on a fresh machine.
class ProgramDir : public ScratchDir {
 public:
  explicit ProgramDir(std::string_view prefix);
  fs::path state() const { return path() / "state"; }
};

struct ChildOptions {
  fs::path workDir;                           // empty: the test's own
  std::map<std::string, std::string> setEnv;  // added to (or replacing in) the environment
  std::vector<std::string> unsetEnv;          // names taken out of the inherited environment
  fs::path stdoutFile;                        // empty: the test's own stdout
  fs::path stderrFile;                        // empty: the test's own stderr
};

// One child process: argv[0] is the program's path; stdin is /dev/null.
class Child {
 public:
  Child(std::vector<std::string> argv, const ChildOptions& o);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True while the child has not ended (it may be a zombie not yet waited for: false then).
  bool running() const;
  // Sets the child's open-file limit (soft and hard) from outside, right after the start.
  bool setOpenFileLimit(unsigned long n);
  void signal(int sig);
  // The exit code; -1 when it did not end within `limit` or did not exit normally.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// The program's path: ZARVANE_BIN, else the one this build made.
std::string programPath();

// The program (ZARVANE_BIN, else the one this build made) run in `dir` with stdout and
// stderr captured in dir/stdout.txt and dir/stderr.txt. The environment is the test's
// without what steers the program from outside (state folder, browser, management password,
// user-interface pack, automatic chat reply, service manager), plus `env`.
//
// `launcher` runs before the program, for one that must start inside something else:
// {"/usr/sbin/ip", "netns", "exec", "<namespace>"}.
class Program {
 public:
  Program(fs::path dir, std::vector<std::string> args, std::map<std::string, std::string> env,
          std::vector<std::string> launcher = {});

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }
  bool running() const { return child_.running(); }
  bool setOpenFileLimit(unsigned long n) { return child_.setOpenFileLimit(n); }
  void signal(int sig) { child_.signal(sig); }
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return child_.wait(limit);
  }
  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }

 private:
  fs::path dir_;
  Child child_;
};

}  // namespace zv::test
