// The chat area's background work on the process's runtime: its coroutines in a task group,
// delayed calls as tasks of that group that wait on the group's context, and file work on the
// blocking pool, so a save never holds one of the threads that run the network.
//
// The group must be stopped and joined before the objects its tasks use go away (ChatArea
// does it first thing in its destructor). Any thread may call any method.
#pragma once

#include "client/chat/deps.h"
#include "core/runtime/blocking_pool.h"
#include "core/runtime/task_group.h"

namespace zv::chat {

class RuntimeBackground final : public Background {
 public:
  RuntimeBackground(TaskGroup& group, BlockingPool& pool) : group_(group), pool_(pool) {}

  void spawn(std::string name, libp2p::Task<void> task) override;
  void after(std::chrono::milliseconds delay, std::string name, std::function<void()> fn) override;
  libp2p::Task<void> blocking(std::function<void()> fn) override;

 private:
  TaskGroup& group_;
  BlockingPool& pool_;
};

}  // namespace zv::chat
