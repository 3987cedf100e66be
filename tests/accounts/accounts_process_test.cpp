// Two copies of the program, A and B, signed in to one account of the test account service:
// the sign-in is kept owner-only, the account's machine list marks bindings whose signature
// does not hold, the two see each other as own devices (a chat is filed without any grant),
// a rename of an own machine becomes the account's alias, and a sign-out withdraws the machine
// from the signal's roster. A key shared with the sibling program shows the warning banner. A
// device that asks for an e-mailed code is admitted with the code the owner was mailed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/http/client.h"
#include "core/http/http.h"
#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "libp2p/crypto/peer_id.h"
#include "p2p/base/key_file.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/testnet.h"

namespace zv::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

Json call(const std::string& url, std::string method = "GET", std::string body = "") {
  auto r = http::fetch({.method = std::move(method),
                        .url = url,
                        .body = std::move(body),
                        .contentType = body.empty() ? "" : "application/json",
                        .timeout = 40s});
  if (!r) return Json::object();
  auto j = json::Parse(r->body);
  return j ? *j : Json::object();
}

class Machine {
 public:
  Machine(std::string name, const Testnet& net) : name_(std::move(name)), net_(net) {
    fs::create_directories(state());
    auto key = p2p::LoadOrCreateKey((state() / "listener_identity.key").string());
    EXPECT_TRUE(key) << key.error().text;
    if (key) id_ = libp2p::PeerId::fromPublicKey(key->key.publicKey()).toBase58();
  }
  ~Machine() { stop(); }

  fs::path home() const { return dir_.path(); }
  fs::path state() const { return dir_.path() / "state"; }
  const std::string& id() const { return id_; }
  std::string api() const { return "http://" + admin_; }
  std::string addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(port_) + "/p2p/" + id_; }

  void start() {
    admin_ = "127.0.0.1:" + std::to_string(freePort());
    port_ = freePort();
    const fs::path run = dir_.path() / ("run-" + std::to_string(++runs_));
    fs::create_directories(run);
    const std::string signal = net_.ready()["signal_addrs"][0].get<std::string>();
    run_ = std::make_unique<Program>(
        run,
        std::vector<std::string>{"-ui", "webui", "-adminaddr", admin_, "-signal", signal, "-web",
                                 "http://" + net_.address("web"), "-account",
                                 "http://" + net_.address("account"), "-port",
                                 std::to_string(port_), "-wsport", "0"},
        std::map<std::string, std::string>{{"HALVIK_STATE_DIR", state().string()},
                                           {"BROWSER", "true"}});
    ASSERT_TRUE(run_->started());
    ASSERT_TRUE(eventually([&] { return call(api() + "/api/identity").value("peer", "") == id_; }))
        << log();
  }
  void stop() {
    if (!run_) return;
    run_->signal(SIGTERM);
    EXPECT_EQ(run_->wait(30s), 0) << log();
    run_.reset();
  }
  std::string log() const { return run_ ? run_->err() : std::string(); }

  // Asks for a code and types back the one the service "mailed".
  Json signIn(const std::string& email) {
    EXPECT_EQ(call(api() + "/api/account/start", "POST", R"({"email":")" + email + R"("})"),
              (Json{{"sent", true}}))
        << log();
    std::string code;
    std::ifstream f(net_.dir() / "mailcodes.jsonl");
    for (std::string line; std::getline(f, line);) {
      auto j = json::Parse(line);
      if (j && j->value("email", "") == email) code = j->value("code", "");
    }
    return call(api() + "/api/account/verify", "POST", R"({"code":" )" + code + R"( "})");
  }
  Json peer(const Machine& other) const {
    for (const auto& p : call(api() + "/api/peers").value("peers", Json::array())) {
      if (p.value("peer", "") == other.id()) return p;
    }
    return Json::object();
  }
  int saved(std::string_view text) const {
    std::ifstream f(state() / "chat-history.json");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    auto doc = json::Parse(all);
    int n = 0;
    if (!doc || !(*doc)["messages"].is_array()) return 0;
    for (const auto& m : (*doc)["messages"]) n += m.value("text", "") == text;
    return n;
  }

 private:
  std::string name_;
  const Testnet& net_;
  ScratchDir dir_{"account-machine"};
  std::string id_, admin_;
  int runs_ = 0, port_ = 0;
  std::unique_ptr<Program> run_;
};

bool signalSaw(const Testnet& net, std::string_view cmd, std::string_view kind) {
  std::ifstream f(net.dir() / "requests.jsonl");
  for (std::string line; std::getline(f, line);) {
    auto j = json::Parse(line);
    if (!j || !j->contains("req")) continue;
    const auto& req = (*j)["req"];
    if (req.value("cmd", "") == cmd && req.value("kind", "") == kind) return true;
  }
  return false;
}

class AccountsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    net.start({"signal", "web", "account"});
    if (!net.up()) GTEST_SKIP() << "zv-testnet is not available";
  }
  Testnet net{"accounts-net"};
};

TEST_F(AccountsProcess, OwnMachinesOnOneAccountSeeAndTrustEachOther) {
  Machine a("a", net), b("b", net);
  a.start();
  b.start();
  EXPECT_EQ(a.signIn("u@x.test").value("signed_in", false), true) << a.log();
  EXPECT_EQ(fs::status(a.state() / "listener-account.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(b.signIn("u@x.test").value("signed_in", false), true) << b.log();

  // Both bound with their own signatures.
  ASSERT_TRUE(eventually(
      [&] {
        auto m = call(a.api() + "/api/account/machines");
        int verified = 0;
        for (const auto& row : m.value("machines", Json::array())) {
          verified += row.value("verified", false);
          if (row.contains("sig") || row.contains("sig_at")) return false;
        }
        return verified == 2 && m.value("this", "") == a.id();
      },
      20s))
      << a.log();

  // Own devices: listed as such, and a chat is filed on B although B granted A nothing.
  ASSERT_TRUE(eventually([&] { return a.peer(b).value("kind", "") == "device"; }, 30s))
      << call(a.api() + "/api/peers").dump() << a.log();
  call(a.api() + "/api/peers/chat/send?peer=" + b.id() + "&text=own-circle");
  EXPECT_TRUE(eventually([&] { return b.saved("own-circle") == 1; }, 40s)) << b.log();

  // A rename of an own machine is the account's alias; it outlives a restart.
  auto renamed = call(a.api() + "/api/peers/rename?peer=" + b.id() + "&name=lab", "POST");
  EXPECT_EQ(renamed.value("scope", ""), "account") << renamed.dump();
  a.stop();
  a.start();
  EXPECT_TRUE(eventually([&] { return a.peer(b).value("name", "") == "lab"; }, 30s))
      << call(a.api() + "/api/peers").dump();

  // A binding whose signature the service altered is marked and is not trusted.
  call("http://" + net.address("control") + "/switches", "POST",
       R"({"account_corrupt_sig": true})");
  auto m = call(a.api() + "/api/account/machines");
  for (const auto& row : m.value("machines", Json::array()))
    EXPECT_FALSE(row.value("verified", true));
  call("http://" + net.address("control") + "/switches", "POST",
       R"({"account_corrupt_sig": null})");

  // Sign-out on B withdraws it.
  auto out = call(b.api() + "/api/account/signout", "POST");
  EXPECT_EQ(out.value("signed_in", true), false) << out.dump();
  EXPECT_FALSE(fs::exists(b.state() / "listener-account.json"));
  auto assertion = json::Parse([&] {
    std::ifstream f(b.state() / "zarvane-assert.json");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }());
  ASSERT_TRUE(assertion);
  EXPECT_EQ(assertion->value("sig", "x"), "");
  EXPECT_TRUE(signalSaw(net, "roster", "forget"));
}

TEST_F(AccountsProcess, NicknamesSurviveARestartAndASharedIdentityShowsTheBanner) {
  Machine a("a", net), b("b", net);
  fs::create_directories(a.home() / "halvik");
  fs::copy_file(a.state() / "listener_identity.key", a.home() / "halvik" / "listener_identity.key");
  a.start();
  EXPECT_TRUE(
      call(a.api() + "/api/info").value("warn", "").starts_with("This machine's Zarvane identity"));
  auto named = call(a.api() + "/api/peers/rename?peer=" + b.id() + "&name=%20lab%20", "POST");
  EXPECT_EQ(named, (Json{{"peer", b.id()}, {"name", "lab"}, {"scope", "local"}}));
  a.stop();
  a.start();
  EXPECT_EQ(call(a.api() + "/api/peers/rename?peer=" + b.id()),
            (Json{{"peer", b.id()}, {"name", "lab"}}));
}

// ZV_ZVTOOL_BIN, else the zvtool at the top of the build that made the testnet.
std::string zvtoolBin() {
  if (const char* bin = std::getenv("ZV_ZVTOOL_BIN")) return bin;
  if (const char* net = std::getenv("ZV_TESTNET_BIN")) {
    return (fs::path(net).parent_path().parent_path().parent_path() / "zvtool").string();
  }
  return {};
}

// One handshake of a device with its own key, as zvtool makes it; the listener's answer.
std::string handshake(const Machine& to, const fs::path& key, std::vector<std::string> extra) {
  const std::string tool = zvtoolBin();
  ScratchDir out{"zvtool-run"};
  std::vector<std::string> argv = {tool, "auth2", "--addr", to.addr(), "--key", key.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child child(argv, {.stdoutFile = out.path() / "out", .stderrFile = out.path() / "err"});
  child.wait(30s);
  return slurp(out.path() / "out") + slurp(out.path() / "err");
}

std::string lastMailedCode(const Testnet& net) {
  std::string code;
  std::ifstream f(net.dir() / "mailcodes.jsonl");
  for (std::string line; std::getline(f, line);) {
    auto j = json::Parse(line);
    if (j && j->contains("device")) code = j->value("code", "");
  }
  return code;
}

TEST_F(AccountsProcess, ADeviceIsAdmittedByTheCodeMailedToTheOwner) {
  ASSERT_TRUE(fs::exists(zvtoolBin())) << "zvtool not found: " << zvtoolBin();
  Machine a("a", net);
  a.start();
  ASSERT_EQ(a.signIn("owner@x.test").value("signed_in", false), true) << a.log();
  ScratchDir keys{"device-keys"};
  const fs::path device = keys.path() / "device.key";

  EXPECT_NE(handshake(a, device, {"--want-email-code"}).find("a sign-in code has been emailed"),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return !lastMailedCode(net).empty(); }, 20s)) << a.log();
  const std::string code = lastMailedCode(net);
  EXPECT_EQ(a.log().find(code), std::string::npos);  // never logged
  EXPECT_NE(
      handshake(a, device, {"--want-email-code", "--code", "000000" == code ? "111111" : "000000"})
          .find("that code is not right"),
      std::string::npos);
  EXPECT_NE(
      handshake(a, device, {"--want-email-code", "--code", " " + code + " "}).find(R"("ok":true)"),
      std::string::npos)
      << a.log();

  // Another device: the third wrong try drops its code, so the right one fails after it.
  const fs::path other = keys.path() / "other.key";
  handshake(a, other, {"--want-email-code"});
  ASSERT_TRUE(eventually([&] { return lastMailedCode(net) != code; }, 20s)) << a.log();
  const std::string second = lastMailedCode(net);
  const std::string wrong = second == "000000" ? "111111" : "000000";
  for (int i = 0; i < 3; ++i) handshake(a, other, {"--want-email-code", "--code", wrong});
  EXPECT_EQ(handshake(a, other, {"--want-email-code", "--code", second}).find(R"("ok":true)"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::test
