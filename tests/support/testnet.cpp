/*
 * Starts the testnet process and turns its ready.json into the addresses tests ask for.
 */
#include "tests/support/testnet.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

namespace zv::test {

using namespace std::chrono_literals;

Testnet::Testnet(std::string_view prefix) : scratch_(prefix) {}

Testnet::~Testnet() {
  if (child_ && child_->started()) {
    child_->signal(SIGTERM);
    // If this times out, Child's destructor kills the process; scratch_, declared first, is
    // removed after that.
    child_->wait(30s);
  }
}

void Testnet::start(std::vector<std::string> args) { startThrough({}, std::move(args)); }

void Testnet::startThrough(std::vector<std::string> prefix, std::vector<std::string> args) {
  const char* bin = std::getenv("ZV_TESTNET_BIN");
  if (bin == nullptr) return;
  args.insert(args.begin(), bin);
  // Inserted last to stand in front: prefix, binary, args, then --dir.
  args.insert(args.begin(), prefix.begin(), prefix.end());
  args.push_back("--dir");
  args.push_back(dir().string());
  child_ = std::make_unique<Child>(std::move(args), ChildOptions{.stdoutFile = dir() / "stdout"});
  const auto readyFile = dir() / "ready.json";
  // 400 waits of 25 ms make the 10 s; a failed spawn ends the loop at once.
  for (int i = 0; i < 400 && child_->started() && !fs::exists(readyFile); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  if (auto j = json::Parse(slurp(readyFile))) ready_ = *j;
}

std::string Testnet::address(std::string_view role) const {
  return ready_.is_object() ? ready_.value(std::string(role), "") : "";
}

}  // namespace zv::test
