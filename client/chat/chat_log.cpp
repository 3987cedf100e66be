/*
 * Passes each line or event to the hook given at construction, or to the process log and run log
 * when that hook is empty. The two hooks are independent: with only a line hook, events still go
 * to the run log.
 */
#include "client/chat/chat_log.h"

#include "core/logcenter/events.h"
#include "core/proclog/proclog.h"

namespace zv::chat {

ChatLog::ChatLog(LogHook line, EventHook event)
    : line_(std::move(line)), event_(std::move(event)) {}

void ChatLog::line(std::string_view text) const {
  if (line_) {
    line_(text);
  } else {
    proclog::Log(text);
  }
}

void ChatLog::event(std::string_view name, std::string_view message,
                    const logcenter::Data& data) const {
  if (event_) {
    event_(name, message, data);
  } else {
    logcenter::LogRole("listener", "chat", name, message, data);
  }
}

// The result points into the caller's text, so it must not outlive it.
std::string_view shortPeer(std::string_view peer) {
  return peer.size() <= 10 ? peer : peer.substr(peer.size() - 10);
}

std::string shortUserId(std::string_view user) {
  if (user.size() <= 12) return std::string(user);
  // Lengths are in bytes: the ellipsis takes 3 in UTF-8, so a 13-byte id becomes 3 + 10 = 13
  // bytes.
  return "\u2026" + std::string(user.substr(user.size() - 10));
}

std::string cut(std::string_view text) { return proclog::Trunc(text); }

}  // namespace zv::chat
