// A zv-testnet process for the signal tests, and polling without fixed sleeps in the checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.h"
#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "tests/support/testnet.h"

namespace zv::presence {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// One zv-testnet process with the given roles, in its own folder, stopped at the end.
class Testnet : public test::Testnet {
 public:
  explicit Testnet(std::vector<std::string> args) : test::Testnet("signal-net") {
    start(std::move(args));
  }
  std::string url(const char* role) const { return "http://" + address(role); }

  // The journal entries of a role, oldest first.
  std::vector<Json> journal(std::string_view role) const {
    std::vector<Json> out;
    std::ifstream f(dir() / "requests.jsonl");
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
};

using zv::test::eventually;

}  // namespace zv::presence
