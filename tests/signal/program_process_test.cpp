// The program itself against zv-testnet: a browser-mode run registers through the signal
// with a circuit address, shows its reservations on "/api/relays", and says goodbye exactly
// once when terminated.
#include <fcntl.h>
#include <spawn.h>

#include <cstring>
#include <map>
#include <regex>

#include "core/http/server.h"
#include "tests/signal/testnet_fixture.h"

namespace zv::listener {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One run of the program in its own scratch folder, output captured, killed at the end.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    dir_ = fs::path(::testing::TempDir()) /
           ("signal-prog-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    const char* bin = std::getenv("ZARVANE_BIN");
    if (bin == nullptr) bin = ZV_ZARVANE_BIN;
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key == "HALVIK_STATE_DIR" || key == "BROWSER" || key == "INVOCATION_ID" ||
          key == "NOTIFY_SOCKET") {
        continue;
      }
      envs.push_back(kv);
    }
    envs.push_back("HALVIK_UNDER_SERVICE_MANAGER=0");
    envs.push_back("HALVIK_STATE_DIR=" + (dir_ / "state").string());
    envs.push_back("BROWSER=true");
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << bin << ": " << std::strerror(rc);
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    fs::remove_all(dir_);
  }
  bool started() const { return pid_ > 0; }
  void terminate() { ::kill(pid_, SIGTERM); }
  // The exit code; -1 when it did not end within 30 s or did not exit normally.
  int wait() {
    for (int i = 0; i < 1500 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }

 private:
  static inline std::atomic<int> counter_{0};
  fs::path dir_;
  pid_t pid_ = -1;
};

std::string freeLoopbackAddr() {
  auto l = http::Listener::bind("127.0.0.1:0");
  return l->addr();
}

bool hasCircuitAddr(const Json& req) {
  for (const auto& a : req.value("addrs", Json::array())) {
    if (a.get<std::string>().ends_with("/p2p-circuit")) return true;
  }
  return false;
}

TEST(SignalProgram, RegistersWithACircuitAddressAndSaysGoodbyeOnceOnTerminate) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  const std::string admin = freeLoopbackAddr();
  Program p({"-ui", "webui", "-adminaddr", admin, "-web", net.url("web"), "-wsport", "0"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : net.signalRequests("register")) {
      if (hasCircuitAddr(r)) return true;
    }
    return false;
  })) << p.err();
  Json reg;
  for (const auto& r : net.signalRequests("register")) {
    if (hasCircuitAddr(r)) reg = r;
  }
  EXPECT_EQ(reg["app"], "zarvane");
  EXPECT_TRUE(std::regex_match(reg.value("room", ""), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(reg["os"], "Linux (amd64)");
  const std::string signalId = net.ready()["peer"].get<std::string>();
  EXPECT_NE(p.err().find("[listener] signal discovered via " + net.url("web")), std::string::npos);
  EXPECT_NE(p.err().find("[listener] relay reservation on " + signalId + " ok (no region, "),
            std::string::npos);

  // The reservation on the signal shows in the relay listing.
  http::ClientRequest req;
  req.url = "http://" + admin + "/api/relays";
  auto relays = http::fetch(req);
  ASSERT_TRUE(relays);
  auto body = json::Parse(relays->body);
  ASSERT_TRUE(body) << relays->body;
  ASSERT_EQ((*body)["relays"].size(), 1u) << relays->body;
  EXPECT_EQ((*body)["relays"][0]["peer"], signalId);

  p.terminate();
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(net.signalRequests("unregister").size(), 1u);
}

TEST(SignalProgram, ARunThatNeverReachedTheSignalSendsNoGoodbye) {
  Testnet net({"signal", "web"});
  ASSERT_TRUE(net.up());
  const std::string admin = freeLoopbackAddr();
  // A web address where nothing answers: discovery never succeeds.
  Program p({"-ui", "webui", "-adminaddr", admin, "-web", "http://" + freeLoopbackAddr(), "-wsport",
             "0"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(eventually(
      [&] { return p.err().find("[listener] signal discovery failed: ") != std::string::npos; }));
  p.terminate();
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(net.signalRequests("unregister").empty());
  EXPECT_TRUE(net.signalRequests("register").empty());
}

}  // namespace
}  // namespace zv::listener
