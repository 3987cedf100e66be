// Shared steps of the load and fault tests: the program started in browser mode on a free
// loopback management address with short HTTP time-outs, its readiness, its memory figures
// and raw client sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.h"
#include "core/http/server.h"
#include "core/json/gojson.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace zv::load {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zv::test::freeLoopbackAddr;
using zv::test::portOf;
inline Result<http::ClientResponse> get(const std::string& url,
                                        std::chrono::milliseconds timeout = test::kRequestRoom) {
  http::ClientRequest r;
  r.url = url;
  r.timeout = timeout;
  return http::fetch(r);
}

inline Result<http::ClientResponse> post(const std::string& url) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.timeout = test::kRequestRoom;
  return http::fetch(r);
}

// The program in browser mode with its state in dir/state, the HTTP time-outs at `timeout`.
struct ProgramRun {
  ProgramRun(const test::ProgramDir& dir, std::vector<std::string> extra,
             std::map<std::string, std::string> env = {}, std::string timeoutMs = "4000")
      : admin(freeLoopbackAddr()),
        program(dir.path(), args(admin, std::move(extra)),
                withDefaults(dir, std::move(env), std::move(timeoutMs))) {}

  static std::vector<std::string> args(const std::string& admin, std::vector<std::string> extra) {
    std::vector<std::string> a{"-ui", "webui", "-adminaddr", admin, "-wsport", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static std::map<std::string, std::string> withDefaults(const test::ProgramDir& dir,
                                                         std::map<std::string, std::string> env,
                                                         std::string timeoutMs) {
    env.emplace("HALVIK_STATE_DIR", dir.state().string());
    env.emplace("BROWSER", "true");
    env.emplace("ZV_TEST_HTTP_TIMEOUT_MS", std::move(timeoutMs));
    return env;
  }

  std::string url(std::string_view path) const { return "http://" + admin + std::string(path); }
  bool ready(std::chrono::milliseconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = get(url("/api/ready"), 500ms);
      if (r && r->status == 200) return true;
      if (!program.running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  json::Json getJSON(std::string_view path) const {
    auto r = get(url(path));
    if (!r) return json::Json();
    auto j = json::Parse(r->body);
    return j ? *j : json::Json();
  }

  std::string admin;
  test::Program program;
};

// A figure of /proc/<pid>/status in KiB ("VmHWM:", "VmRSS:"); -1 when unreadable.
inline std::int64_t statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

// Starts counting the peak resident size of `pid` afresh.
inline void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The test's own open-file limit raised to its hard limit (the tests open thousands).
inline void raiseOwnFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A non-blocking connection to 127.0.0.1:port; -1 when no socket could be made.
inline int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// How many of the sockets the far end has closed (end of stream, reset or error).
inline std::size_t closedByPeer(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN | POLLRDHUP, 0});
  ::poll(p.data(), p.size(), 0);
  std::size_t n = 0;
  for (const auto& q : p) n += (q.revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
  return n;
}

}  // namespace zv::load
