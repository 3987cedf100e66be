// The own-account circle: the machines of the user's own account may always chat with this
// one. A periodic pass (`authorizeOwnMachinesForChat`, 3 s after start and then every 20 s)
// grants each of them `chat`; a peer that the chat or file handlers would refuse gets a second
// chance (`admitIfInCircle`): a fresh pass, at most one every 3 s and each within 8 s, after
// which the peer is looked at again. A machine the user forgot in the last 5 minutes is left
// alone. Both only ever add grants.
//
// Threads: any thread may call any method; the gate has its own lock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "client/chat/deps.h"
#include "client/chat/forgotten.h"
#include "core/base/clock.h"

namespace zv::chat {

class Circle {
 public:
  static constexpr std::chrono::seconds kFirstPass{3};
  static constexpr std::chrono::seconds kPassEvery{20};
  static constexpr std::chrono::seconds kGateGap{3};
  static constexpr std::chrono::seconds kGatedPassLimit{8};

  Circle(Access& access, Account& account, Machine& machine, Forgotten& forgotten,
         const Clock& clock);

  // One pass: grants `chat` (and the "account" source mark) to every own machine except this
  // one and those forgotten lately. Nothing when access control is off.
  libp2p::Task<void> authorizeOwnMachinesForChat(libp2p::Clock::time_point deadline);
  // True when the peer may connect after a fresh pass; false at once when access control is
  // off, or a pass is running or began less than 3 s ago.
  libp2p::Task<bool> admitIfInCircle(std::string peer);

 private:
  Access& access_;
  Account& account_;
  Machine& machine_;
  Forgotten& forgotten_;
  const Clock& clock_;

  std::mutex mu_;
  bool running_ = false;  // guarded by mu_
  WallTime lastStart_{};  // guarded by mu_
};

}  // namespace zv::chat
