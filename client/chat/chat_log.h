// Where the chat area's log lines and run-log events go, and the short names they use.
// By default lines go to the process log and events to the run log as role "listener",
// scope "chat"; tests give hooks of their own. Any thread may log.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/logger.h"
#include "core/logcenter/entry.h"

namespace zv::chat {

using EventHook = std::function<void(std::string_view event, std::string_view message,
                                     const logcenter::Data& data)>;

class ChatLog {
 public:
  ChatLog() = default;
  explicit ChatLog(LogHook line, EventHook event = {});

  void line(std::string_view text) const;
  template <class... A>
  void linef(fmt::format_string<A...> format, A&&... args) const {
    line(fmt::format(format, std::forward<A>(args)...));
  }
  void event(std::string_view name, std::string_view message, const logcenter::Data& data) const;

 private:
  LogHook line_;
  EventHook event_;
};

// A peer in log lines: its last 10 characters (all of it when shorter).
std::string_view shortPeer(std::string_view peer);
// A user id as lists and logs show it: "…" and its last 10 characters when it is longer than
// 12 bytes, else unchanged.
std::string shortUserId(std::string_view user);
// A text cut for logs and stored errors: past 160 bytes, its first 160 and "...".
std::string cut(std::string_view text);

}  // namespace zv::chat
