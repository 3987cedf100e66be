// Two or more copies of the program on one machine for process tests: each Machine has its
// own state folder, with an identity made in advance, its own management address and listening
// port, and registers with the test signal of a Testnet.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <memory>

#include "core/http/client.h"
#include "core/http/http.h"
#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "libp2p/crypto/peer_id.h"
#include "p2p/base/key_file.h"
#include "tests/support/curl.h"
#include "tests/support/process.h"
#include "tests/support/testnet.h"

namespace zv::test {
namespace {

namespace asio = boost::asio;
using json::Json;
using namespace std::chrono_literals;

// A port free for both TCP and UDP on loopback (the listener uses both).
int freePort() {
  asio::io_context io;
  for (;;) {
    asio::ip::tcp::acceptor tcp(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = tcp.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4(), ec);
    udp.bind({asio::ip::address_v4::any(), port}, ec);
    if (!ec) return port;
  }
}

std::string freeAdminAddr() { return "127.0.0.1:" + std::to_string(freePort()); }

// The JSON answer of a route; an empty object when there is none.
Json get(const std::string& url, std::string method = "GET", std::chrono::seconds timeout = 5s) {
  auto r = http::fetch({.method = std::move(method), .url = url, .timeout = timeout});
  if (!r) return Json::object();
  auto j = json::Parse(r->body);
  return j ? *j : Json::object();
}

std::string escaped(std::string_view s) { return http::queryEscape(s); }

// One machine: its state folder with an identity made in advance (so each side's allowlist
// can name the other before either starts), and the runs of the program on it.
class Machine {
 public:
  Machine(std::string name, const Testnet& net) : name_(std::move(name)), net_(net) {
    fs::create_directories(state());
    auto key = p2p::LoadOrCreateKey((state() / "listener_identity.key").string());
    EXPECT_TRUE(key) << key.error().text;
    if (key) id_ = libp2p::PeerId::fromPublicKey(key->key.publicKey()).toBase58();
  }
  ~Machine() { kill(SIGKILL); }

  fs::path state() const { return dir_.path() / "state"; }
  const std::string& id() const { return id_; }
  std::string api() const { return "http://" + admin_; }

  // Lists these machines with this chat grant ("deny": listed, but refused chat; a listing
  // without any grant would read "forever").
  void allow(const std::vector<const Machine*>& others, std::string_view mode = "forever") {
    Json users = Json::array();
    for (const auto* m : others) {
      Json u = {{"user_id", m->id()}, {"label", m->name_}};
      u["grants"] = {{"chat", {{"mode", mode}}}};
      users.push_back(u);
    }
    writeFile(state() / "authorized-users.json", json::MarshalIndent(users));
  }

  // Starts the program on a fresh port and waits until its management API answers and it
  // has registered with the signal.
  void start(std::map<std::string, std::string> env = {}) {
    admin_ = freeAdminAddr();
    port_ = freePort();
    const fs::path run = dir_.path() / ("run-" + std::to_string(++runs_));
    fs::create_directories(run);
    env["HALVIK_STATE_DIR"] = state().string();
    env["BROWSER"] = "true";
    const std::string signal = net_.ready()["signal_addrs"][0].get<std::string>();
    run_ = std::make_unique<Program>(
        run,
        std::vector<std::string>{"-ui", "webui", "-adminaddr", admin_, "-signal", signal, "-web",
                                 "http://" + net_.address("web"), "-port", std::to_string(port_),
                                 "-wsport", "0"},
        std::move(env));
    ASSERT_TRUE(run_->started());
    ASSERT_TRUE(eventually([&] { return get(api() + "/api/identity").value("peer", "") == id_; }))
        << log();
    ASSERT_TRUE(eventually([&] { return registeredOnPort(); })) << log();
  }
  void stop() {
    if (!run_) return;
    run_->signal(SIGTERM);
    EXPECT_EQ(run_->wait(30s), 0) << log();
    run_.reset();
  }
  void kill(int sig) {
    if (!run_) return;
    run_->signal(sig);
    run_->wait(30s);
    run_.reset();
  }
  std::string log() const { return run_ ? run_->err() : std::string(); }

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
    return get(api() + route, std::move(method), 40s);
  }
  Json outbox() const {
    auto doc = json::Parse(slurp(state() / "zarvane-chatout.json"));
    return doc ? (*doc)["unsent"] : Json();
  }

 private:
  // The signal holds this run's registration (with the port of this run).
  bool registeredOnPort() const {
    const std::string tcp = "/tcp/" + std::to_string(port_);
    std::ifstream f(net_.dir() / "requests.jsonl");
    for (std::string line; std::getline(f, line);) {
      auto j = json::Parse(line);
      if (!j || j->value("peer", "") != id_ || !j->contains("req")) continue;
      if ((*j)["req"].value("cmd", "") != "register") continue;
      for (const auto& a : (*j)["req"].value("addrs", Json::array())) {
        if (a.get<std::string>().find(tcp) != std::string::npos) return true;
      }
    }
    return false;
  }

  std::string name_;
  const Testnet& net_;
  ScratchDir dir_{"chat-machine"};
  std::string id_, admin_;
  int port_ = 0, runs_ = 0;
  std::unique_ptr<Program> run_;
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
