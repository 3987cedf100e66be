/*
 * Runs a Node script as a child process and talks to it in lines of JSON over its stdin and
 * stdout. start() spawns the child and takes its first line as a greeting with the peer id and
 * addresses; call() then writes one command and reads until the reply with the same id. Both read
 * through readLine(), where bytes past a newline stay in buf_ for the next read.
 */
#include "tests/interop/js_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace zv::interop {

std::string interopDir() { return ZV_INTEROP_DIR; }

std::string unavailableReason() {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::path(interopDir()) / "node_modules" / "libp2p")) {
    return "js-libp2p is not installed: run scripts/setup.sh (npm ci in tests/interop)";
  }
  return {};
}

Result<std::unique_ptr<JsPeer>> JsPeer::start() { return start("peer.mjs", {}); }

Result<std::unique_ptr<JsPeer>> JsPeer::start(const std::string& scriptName,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& prefix) {
  if (auto why = unavailableReason(); !why.empty()) return makeError(Errc::kNotFound, why);
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these descriptors out of the child; the dup2 copies on 0 and 1 lack the flag
  // and survive. A child that inherited toChild[1] would hold its own stdin open and never see it
  // end.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    return errnoError(errno, "pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::string script = interopDir() + "/" + scriptName;
  std::string node = "node";
  std::vector<std::string> owned = prefix;
  owned.push_back(node);
  owned.push_back(script);
  owned.insert(owned.end(), args.begin(), args.end());
  // argv points into the strings of owned, so owned must stay unchanged until the spawn. A prefix
  // {"a", "b"} runs a with the arguments b, node, the script and args.
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::unique_ptr<JsPeer> p(new JsPeer);
  int rc = posix_spawnp(&p->pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  // With this write end still open here, read() would not report end of file after the child
  // exits.
  close(fromChild[1]);
  p->in_ = toChild[1];
  p->out_ = fromChild[0];
  if (rc != 0) {
    // The destructor waits only for a positive pid_, so a failed spawn leaves it nothing to reap.
    p->pid_ = -1;
    return errnoError(rc, "start node");
  }
  auto line = p->readLine(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!line) return wrap(std::move(line).error(), "js peer start");
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded() || !j.contains("peerId"))
    return makeError("js peer start: bad line: " + *line);
  p->peerId_ = j["peerId"];
  for (auto& a : j["addrs"]) p->addrs_.push_back(a);
  return p;
}

JsPeer::~JsPeer() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    // The peer stops when its stdin closes; a stuck one is killed after a while.
    for (int i = 0; i < 100; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      // 100 rounds of 50 ms give the child about 5 s before SIGKILL.
      usleep(50 * 1000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) close(out_);
}

Result<std::string> JsPeer::readLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // A line already buffered is returned even when the deadline has passed.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      auto line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return makeError(Errc::kTimeout, "js peer did not answer in time");
    pollfd pfd{out_, POLLIN, 0};
    int r = poll(&pfd, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[4096];
    auto n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return makeError(Errc::kClosed, "js peer exited");
    buf_.append(chunk, size_t(n));
  }
}

Result<nlohmann::json> JsPeer::call(nlohmann::json cmd, std::chrono::seconds timeout) {
  int id = nextId_++;
  cmd["id"] = id;
  auto line = cmd.dump() + "\n";
  if (write(in_, line.data(), line.size()) != ssize_t(line.size()))
    return errnoError(errno, "write to js peer");
  // One deadline covers all the lines read below, so skipped ones don't extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto l = readLine(deadline);
    if (!l) return std::move(l).error();
    auto j = nlohmann::json::parse(*l, nullptr, false);
    // Skips a late reply to an earlier call that timed out.
    if (j.is_discarded() || !j.contains("id") || j["id"] != id) continue;
    if (!j.value("ok", false))
      return makeError("js peer: " + j.value("error", std::string("failed")));
    return j;
  }
}

}  // namespace zv::interop
