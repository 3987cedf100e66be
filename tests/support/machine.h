// One machine running the program in process tests: its state folder with an identity made in
// advance (so each side's allowlist can name the other before either starts), and the runs of
// the program on it, each on fresh ports, registered with the test signal of a Testnet.
//
//   Machine a("A", net), b("B", net);
//   b.allow({&a});
//   b.start();  a.start();
//   get(a.api() + "/api/peers/chat/send?peer=" + b.id() + "&text=hi");
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/gojson.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/testnet.h"

namespace zv::test {

// The JSON answer of a GET; an empty object when there is none.
json::Json get(const std::string& url);

// Makes the identity of the machine whose state folder is `state` before its first start (so
// another machine's allowlist can name it) and returns its peer id.
std::string makeIdentity(const fs::path& state);

// Lists `peer` as "A" with a chat grant in the machine's allowlist, replacing the list.
void allowChat(const fs::path& state, const std::string& peer);

class Machine {
 public:
  Machine(std::string name, const Testnet& net);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& name() const { return name_; }
  fs::path state() const { return dir_.path() / "state"; }
  // The working directory of the current (or last) run.
  fs::path runDir() const { return run_dir_; }
  const std::string& id() const { return id_; }
  std::string api() const { return "http://" + admin_; }
  // The current run's TCP listen address on loopback, ending in /p2p/<id>, for a test peer.
  std::string p2pAddr() const;

  // Lists these machines with this chat grant ("deny": listed, but refused chat; a listing
  // without any grant would read "forever").
  void allow(const std::vector<const Machine*>& others, std::string_view mode = "forever");
  // Adds a peer that is not a Machine (a test peer's own key) to the list allow() wrote, with
  // no grants. Before start().
  void allowPeer(const std::string& id, std::string_view label);

  // Starts the program on fresh ports and waits until its management API answers and it has
  // registered with the signal.
  void start(std::map<std::string, std::string> env = {});
  // SIGTERM, expecting a clean exit.
  void stop();
  void kill(int sig);
  // The current run's standard error.
  std::string log() const { return run_ ? run_->err() : std::string(); }

 private:
  bool registeredOnPort() const;

  std::string name_;
  const Testnet& net_;
  ScratchDir dir_{"machine"};
  fs::path run_dir_;
  std::string id_, admin_;
  int port_ = 0, runs_ = 0;
  std::unique_ptr<Program> run_;
};

}  // namespace zv::test
