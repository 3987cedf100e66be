/*
 * Prepares a machine's state folder, then runs the program against it and waits until it is
 * usable. The identity is written when a Machine is constructed, so ids can be exchanged through
 * allow() and allowPeer() before start(). start() takes its signal and web addresses from the
 * Testnet, which must be up by then, and polls both the program's API and the testnet's request
 * log. State and id last across runs, while ports and the run folder are chosen anew by each
 * start().
 */
#include "tests/support/machine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "core/http/client.h"
#include "core/testing/eventually.h"
#include "libp2p/crypto/peer_id.h"
#include "p2p/base/key_file.h"

namespace zv::test {

using json::Json;
using namespace std::chrono_literals;

Json get(const std::string& url) {
  auto r = http::fetch({.url = url, .timeout = 5s});
  if (!r) return Json::object();
  auto j = json::Parse(r->body);
  return j ? *j : Json::object();
}

std::string makeIdentity(const fs::path& state) {
  fs::create_directories(state);
  auto key = p2p::LoadOrCreateKey((state / "listener_identity.key").string());
  EXPECT_TRUE(key) << key.error().text;
  return key ? libp2p::PeerId::fromPublicKey(key->key.publicKey()).toBase58() : std::string();
}

void allowChat(const fs::path& state, const std::string& peer) {
  Json u = {{"user_id", peer}, {"label", "A"}};
  u["grants"] = {{"chat", {{"mode", "forever"}}}};
  writeFile(state / "authorized-users.json", json::MarshalIndent(Json::array({u})));
}

// dir_ is declared before id_, so the state folder's path is known when makeIdentity() runs here.
// `net` is kept by reference and must outlive the Machine.
Machine::Machine(std::string name, const Testnet& net)
    : name_(std::move(name)), net_(net), id_(makeIdentity(state())) {}

Machine::~Machine() { kill(SIGKILL); }

void Machine::allow(const std::vector<const Machine*>& others, std::string_view mode) {
  Json users = Json::array();
  for (const auto* m : others) {
    Json u = {{"user_id", m->id()}, {"label", m->name_}};
    u["grants"] = {{"chat", {{"mode", mode}}}};
    users.push_back(u);
  }
  writeFile(state() / "authorized-users.json", json::MarshalIndent(users));
}

void Machine::allowPeer(const std::string& id, std::string_view label) {
  const fs::path file = state() / "authorized-users.json";
  // A missing, unparsable or non-array file counts as an empty list, so this also works without
  // allow() before it.
  Json users = json::Parse(slurp(file)).valueOr(Json::array());
  if (!users.is_array()) users = Json::array();
  users.push_back({{"user_id", id}, {"label", std::string(label)}});
  writeFile(file, json::MarshalIndent(users));
}

std::string Machine::p2pAddr() const {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(port_) + "/p2p/" + id_;
}

void Machine::start(std::map<std::string, std::string> env) {
  admin_ = "127.0.0.1:" + std::to_string(freePort());
  port_ = freePort();
  run_dir_ = dir_.path() / ("run-" + std::to_string(++runs_));
  fs::create_directories(run_dir_);
  // Set after the caller's entries, so a test's `env` cannot point the program at another state
  // folder or browser.
  env["HALVIK_STATE_DIR"] = state().string();
  env["BROWSER"] = "true";
  const std::string signal = net_.ready()["signal_addrs"][0].get<std::string>();
  run_ = std::make_unique<Program>(
      run_dir_,
      std::vector<std::string>{"-ui", "webui", "-adminaddr", admin_, "-signal", signal, "-web",
                               "http://" + net_.address("web"), "-port", std::to_string(port_),
                               "-wsport", "0"},
      std::move(env));
  ASSERT_TRUE(run_->started());
  ASSERT_TRUE(eventually([&] { return get(api() + "/api/identity").value("peer", "") == id_; }))
      << log();
  ASSERT_TRUE(eventually([&] { return registeredOnPort(); })) << log();
}

void Machine::stop() {
  if (!run_) return;
  run_->signal(SIGTERM);
  // A time-out fails here too, as wait() gives -1 then. The log is read before reset(), after
  // which log() is empty.
  EXPECT_EQ(run_->wait(30s), 0) << log();
  run_.reset();
}

void Machine::kill(int sig) {
  if (!run_) return;
  run_->signal(sig);
  run_->wait(30s);
  run_.reset();
}

// The signal holds this run's registration (with the port of this run).
bool Machine::registeredOnPort() const {
  // The id stays the same across runs, so an older registration may still be in the file; with
  // port 12345, one that lists /tcp/12345 is accepted.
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

}  // namespace zv::test
