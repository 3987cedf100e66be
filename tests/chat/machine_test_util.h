// Two copies of the program talking chat, contact codes and held mail through the test signal:
// the shared Machine with the chat routes and files at hand, and a fixture holding A and B.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "core/http/client.h"
#include "core/http/http.h"
#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "tests/support/curl.h"
#include "tests/support/machine.h"
#include "tests/support/testnet.h"

namespace zv::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string escaped(std::string_view s) { return http::queryEscape(s); }

class Machine : public test::Machine {
 public:
  using test::Machine::Machine;

  Json send(const Machine& to, std::string_view text) const {
    return get(api() + "/api/peers/chat/send?peer=" + to.id() + "&text=" + escaped(text));
  }
  Json lines(const Machine& with) const {
    return get(api() + "/api/peers/chat?peer=" + with.id()).value("messages", Json::array());
  }
  // The lines of the saved conversation with that text.
  int saved(std::string_view text) const {
    auto doc = json::Parse(slurp(state() / "chat-history.json"));
    int n = 0;
    if (!doc || !(*doc)["messages"].is_array()) return 0;
    for (const auto& m : (*doc)["messages"]) n += m.value("text", "") == text;
    return n;
  }
  // A route of this machine's management API ("/api/...?..."), waiting up to 40 s for the
  // routes that ask other machines.
  Json call(const std::string& route, std::string method = "GET") const {
    auto r = http::fetch({.method = std::move(method), .url = api() + route, .timeout = 40s});
    if (!r) return Json::object();
    auto j = json::Parse(r->body);
    return j ? *j : Json::object();
  }
  Json outbox() const {
    auto doc = json::Parse(slurp(state() / "zarvane-chatout.json"));
    return doc ? (*doc)["unsent"] : Json();
  }
};

int countText(const Json& lines, std::string_view text) {
  int n = 0;
  for (const auto& l : lines) n += l.value("text", "") == text;
  return n;
}

const Json* lineWithText(const Json& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.value("text", "") == text) return &l;
  }
  return nullptr;
}

// A test signal and two machines, A and B, that are not started yet.
class TwoMachinesTest : public ::testing::Test {
 protected:
  explicit TwoMachinesTest(std::string_view prefix) : net_(prefix) {}
  void SetUp() override {
    net_.start({"signal", "web"});
    ASSERT_TRUE(net_.up());
    a_ = std::make_unique<Machine>("A", net_);
    b_ = std::make_unique<Machine>("B", net_);
  }
  Testnet net_;
  std::unique_ptr<Machine> a_, b_;
};

}  // namespace
}  // namespace zv::test
