// Starts the js-libp2p test peer (tests/interop/peer.mjs) as a child process and talks to
// it over its stdin/stdout in JSON lines. Used by the interop tests and the benchmarks.
// Closing stdin (the destructor) stops the peer; the destructor also reaps it.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace zv::interop {

// The folder holding peer.mjs and node_modules (set by the build).
std::string interopDir();
// Empty when the peers can run; otherwise why not ("node_modules missing: run npm ci ...").
std::string unavailableReason();

class JsPeer {
 public:
  static Result<std::unique_ptr<JsPeer>> start();
  // Another script of the interop folder, with arguments.
  // `prefix` runs node through another command (e.g. "ip netns exec NAME").
  static Result<std::unique_ptr<JsPeer>> start(const std::string& script,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& prefix = {});
  ~JsPeer();

  const std::string& peerId() const { return peerId_; }
  const std::vector<std::string>& addrs() const { return addrs_; }
  int pid() const { return pid_; }

  // Sends a command and waits for its answer. Errors: the peer answered ok:false (its
  // error text), died, or did not answer in time.
  Result<nlohmann::json> call(nlohmann::json cmd,
                              std::chrono::seconds timeout = std::chrono::seconds(120));

 private:
  JsPeer() = default;
  Result<std::string> readLine(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int in_ = -1;   // the peer's stdin
  int out_ = -1;  // the peer's stdout
  std::string buf_;
  int nextId_ = 1;
  std::string peerId_;
  std::vector<std::string> addrs_;
};

}  // namespace zv::interop
