// A zv-testnet process for the signal tests, and polling without fixed sleeps in the checks.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.h"
#include "core/json/gojson.h"

namespace zv::listener {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// One zv-testnet process in its own folder, stopped at the end.
class Testnet {
 public:
  explicit Testnet(std::vector<std::string> args) {
    dir_ = fs::path(::testing::TempDir()) /
           ("signal-net-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const char* bin = std::getenv("ZV_TESTNET_BIN");
    if (bin == nullptr) return;
    args.insert(args.begin(), bin);
    args.push_back("--dir");
    args.push_back(dir_.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen((dir_ / "stdout").c_str(), "w", stdout);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin, argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 400 && !fs::exists(dir_ / "ready.json"); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    std::ifstream f(dir_ / "ready.json");
    std::stringstream ss;
    ss << f.rdbuf();
    if (auto j = json::Parse(ss.str())) ready_ = *j;
  }
  ~Testnet() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    fs::remove_all(dir_);
  }
  bool up() const { return ready_.is_object() && ready_.contains("peer"); }
  std::string url(const char* role) const { return "http://" + ready_.value(role, ""); }
  const Json& ready() const { return ready_; }

  // The journal entries of a role, oldest first.
  std::vector<Json> journal(std::string_view role) const {
    std::vector<Json> out;
    std::ifstream f(dir_ / "requests.jsonl");
    for (std::string line; std::getline(f, line);) {
      auto j = json::Parse(line);
      if (j && j->value("role", "") == role) out.push_back(*j);
    }
    return out;
  }
  std::vector<Json> signalRequests(std::string_view cmd) const {
    std::vector<Json> out;
    for (auto& j : journal("signal")) {
      if (j.contains("req") && j["req"].value("cmd", "") == cmd) out.push_back(j["req"]);
    }
    return out;
  }
  void setSwitches(const Json& patch) {
    http::ClientRequest req{.method = "POST",
                            .url = url("control") + "/switches",
                            .body = json::Marshal(patch),
                            .contentType = "application/json",
                            .timeout = 10s};
    auto r = http::fetch(req);
    ASSERT_TRUE(r && r->status == 200);
  }

 private:
  static inline std::atomic<int> counter_{0};
  fs::path dir_;
  pid_t pid_ = -1;
  Json ready_;
};

// Polls until `done` holds; false after 30 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace zv::listener
