// zv-testnet (the stand-ins for the outside services) as a child process of a test.
//
//   zv::test::Testnet net("signal-net");
//   net.start({"signal", "web"});          // runs ZV_TESTNET_BIN signal web --dir DIR
//   ASSERT_TRUE(net.up());
//   auto web = net.address("web");        // host:port from DIR/ready.json
//
// The process runs in its own scratch folder (dir()), with its stdout in dir()/stdout. It is
// stopped with SIGTERM at the end (killed when it does not stop within 30 s).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/gojson.h"
#include "tests/support/process.h"

namespace zv::test {

class Testnet {
 public:
  explicit Testnet(std::string_view prefix);
  ~Testnet();
  Testnet(const Testnet&) = delete;
  Testnet& operator=(const Testnet&) = delete;

  // The scratch folder, there before start() to hold what the testnet is pointed at.
  const fs::path& dir() const { return scratch_.path(); }

  // Starts ZV_TESTNET_BIN (nothing when it is not set: up() stays false) with `args` and
  // "--dir dir()", and waits up to 10 s for it to write ready.json.
  void start(std::vector<std::string> args);
  // The same, run through `prefix` (such as "ip netns exec NS").
  void startThrough(std::vector<std::string> prefix, std::vector<std::string> args);

  // True once ready.json named the signal's peer.
  bool up() const { return ready_.is_object() && ready_.contains("peer"); }
  const json::Json& ready() const { return ready_; }
  // The host:port a role listens on ("" for a role that is not running).
  std::string address(std::string_view role) const;

 private:
  ScratchDir scratch_;
  std::unique_ptr<Child> child_;
  json::Json ready_;
};

}  // namespace zv::test
