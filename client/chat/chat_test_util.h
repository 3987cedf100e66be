// Stand-ins for the chat area's neighbours in its tests: an allowlist, an account and a machine
// held in plain fields, and background work that runs spawned tasks on a test pool, runs
// blocking work at once and keeps delayed calls until the test runs them. Header only; tests
// only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/chat/chat_log.h"
#include "client/chat/deps.h"
#include "core/testing/eventually.h"
#include "libp2p/testing/runner.h"

namespace zv::chat::test {

using ::zv::test::eventually;

// With `on` false the fake acts as if there were no allowlist: connections pass, grants are
// "forever" and user ids are empty. enabled() reads `on` without the lock, so set it before other
// threads use the object.
class FakeAccess final : public Access {
 public:
  bool enabled() const override { return on; }
  bool connAllowed(std::string_view peer) override {
    std::lock_guard lock(mu);
    return !on || allowed.contains(std::string(peer));
  }
  // A peer without an entry in `sessions` counts as its own user, so simple tests can use one id
  // for both.
  std::string userIdForConn(std::string_view peer) const override {
    std::lock_guard lock(mu);
    if (!on) return {};
    auto it = sessions.find(std::string(peer));
    return it == sessions.end() ? std::string(peer) : it->second;
  }
  // While the list is on, a user without an entry gets "deny", so a test must grant chat
  // explicitly.
  Grant chatGrant(std::string_view user) const override {
    std::lock_guard lock(mu);
    if (!on) return {"forever", 0};
    auto it = grants.find(std::string(user));
    return it == grants.end() ? Grant{"deny", 0} : it->second;
  }
  // Replaces any earlier grant, even a denial, and records the call as "user/label". The user id
  // goes into the same set that connAllowed() searches by peer id, so a peer mapped to a different
  // user id is not let in by this call.
  void ensureChat(std::string_view user, std::string_view label) override {
    std::lock_guard lock(mu);
    allowed.insert(std::string(user));
    grants[std::string(user)] = {"forever", 0};
    ensured.emplace_back(std::string(user) + "/" + std::string(label));
  }
  // Only records the call as "user/source"; no grant changes.
  void markVia(std::string_view user, std::string_view source) override {
    std::lock_guard lock(mu);
    marked.emplace_back(std::string(user) + "/" + std::string(source));
  }
  // Returns what the test put in `listed`; it is not worked out from `allowed` or `grants`.
  std::vector<AllowedUser> users() const override {
    std::lock_guard lock(mu);
    return listed;
  }
  std::vector<std::string> connsForUser(std::string_view user) const override {
    std::lock_guard lock(mu);
    auto it = conns.find(std::string(user));
    return it == conns.end() ? std::vector<std::string>{} : it->second;
  }
  std::string labelForConn(std::string_view peer) const override {
    std::lock_guard lock(mu);
    auto it = labels.find(std::string(peer));
    return it == labels.end() ? std::string() : it->second;
  }

  // Lets the peer in with a chat grant.
  void admit(const std::string& peer, Grant g = {"forever", 0}) {
    // The grant is filed under the peer id, so chatGrant() finds it by user only while `sessions`
    // does not map this peer to another user.
    std::lock_guard lock(mu);
    allowed.insert(peer);
    grants[peer] = std::move(g);
  }

  mutable std::mutex mu;
  bool on = true;
  std::set<std::string> allowed;
  std::map<std::string, Grant> grants;
  std::map<std::string, std::string> sessions;  // peer -> user
  std::vector<AllowedUser> listed;
  std::map<std::string, std::vector<std::string>> conns;
  std::map<std::string, std::string> labels;
  std::vector<std::string> ensured, marked;
};

class FakeAccount final : public Account {
 public:
  libp2p::Task<OwnMachines> ownMachines(libp2p::Clock::time_point) override {
    // The deadline is ignored and the answer is ready at once. The counter is atomic so that a
    // test can read it while tasks run on other threads.
    ++asked;
    co_return own;
  }
  OwnMachines own;
  std::atomic<int> asked{0};
};

// The lock covers only `recent` and `botReply`. The other fields are read without it, so fill them
// in before the code under test starts.
class FakeMachine final : public Machine {
 public:
  std::string ownPeerId() const override { return id; }
  std::string hostName() const override { return host; }
  std::map<std::string, std::string> relayNames() const override { return relays; }
  void setRecentPeer(std::string_view peer, std::string_view label) override {
    std::lock_guard lock(mu);
    // Keeps only the latest call, as "peer/label".
    recent = std::string(peer) + "/" + std::string(label);
  }
  std::string botReplySetting() const override {
    std::lock_guard lock(mu);
    return botReply;
  }
  std::map<std::string, bool> connectedUsers() const override { return connected; }

  mutable std::mutex mu;
  std::string id, host = "pc", botReply, recent;
  std::map<std::string, std::string> relays;
  std::map<std::string, bool> connected;
};

// Spawned tasks run on the given pool (none without one); delayed calls wait for runDelayed().
class TestBackground final : public Background {
 public:
  // The runner is borrowed and must outlive this object's use of it.
  explicit TestBackground(libp2p::test::Runner* runner = nullptr) : runner_(runner) {}

  void spawn(std::string name, libp2p::Task<void> task) override {
    {
      std::lock_guard lock(mu_);
      // The name is recorded before the runner is checked, so a test without a runner can still
      // see what would have been started; the task itself is then dropped unrun.
      spawned_.push_back(std::move(name));
      if (!runner_) return;
      // Counted before the task is handed over, so idle() cannot see zero between the two steps.
      // The lock is released before the hand-over because tracked() takes it when the task ends.
      ++running_;
    }
    runner_->spawn(tracked(std::move(task), this));
  }
  void after(std::chrono::milliseconds delay, std::string name, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    delayed_.push_back({delay, std::move(name), std::move(fn)});
  }
  libp2p::Task<void> blocking(std::function<void()> fn) override {
    fn();
    co_return;
  }

  struct Delayed {
    std::chrono::milliseconds delay;
    std::string name;
    std::function<void()> fn;
  };
  // Takes the delayed calls made so far.
  std::vector<Delayed> takeDelayed() {
    std::lock_guard lock(mu_);
    // Leaves the list empty, so no call is handed out twice.
    return std::exchange(delayed_, {});
  }
  // Runs the delayed calls made so far; returns how many ran.
  std::size_t runDelayed() {
    // The calls run without the lock, so they may call after() themselves. Such new calls wait for
    // the next round: if one of two calls schedules another, this returns 2 and one remains.
    auto calls = takeDelayed();
    for (auto& c : calls) c.fn();
    return calls.size();
  }
  std::vector<std::string> spawned() const {
    std::lock_guard lock(mu_);
    return spawned_;
  }
  // Waits until every spawned task has ended.
  bool idle(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Tasks spawned without a runner are not counted, so they do not hold this up.
    return eventually(
        [&] {
          std::lock_guard lock(mu_);
          return running_ == 0;
        },
        limit);
  }

 private:
  // Takes the task by value so that the coroutine owns it while it runs. `self` is used after the
  // task ends, so the object must outlive its tasks; waiting for idle() first ensures that.
  static libp2p::Task<void> tracked(libp2p::Task<void> task, TestBackground* self) {
    co_await std::move(task);
    std::lock_guard lock(self->mu_);
    --self->running_;
  }

  libp2p::test::Runner* runner_;
  mutable std::mutex mu_;
  int running_ = 0;
  std::vector<std::string> spawned_;
  std::vector<Delayed> delayed_;
};

// Log lines kept for assertions.
class LogLines {
 public:
  ChatLog log() {
    // Both hooks capture this object, so it must outlive the ChatLog and its copies. Events are
    // kept as "event " and their name, without message or data, so count("event ") can find them.
    return ChatLog([this](std::string_view l) { add(l); },
                   [this](std::string_view event, std::string_view, const logcenter::Data&) {
                     add("event " + std::string(event));
                   });
  }
  void add(std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines contain the text.
  int count(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    // A line adds one however often it contains the text, and an empty text matches every line.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zv::chat::test
