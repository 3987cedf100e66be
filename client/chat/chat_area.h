// The chat area: the conversation, its history and read marks, the outbox, the duplicate
// filter, the own-account circle, the sender, the receiving handler and the automatic reply,
// built together from one set of Deps. The composition root makes one ChatArea, calls start(),
// puts handleChatStream() in the stream-handler table for "/halvik/chat/1.0.0", runs
// outboxPass() every 5 s and circlePass() 3 s after start and then every 20 s, and the route
// file calls the JSON functions below.
//
//   chat::ChatArea chat({.access = access, ..., .tasks = appTasks, .paths = paths});
//   chat.start();
//   table.add(chat.streamRows());
//
// Threads: any thread may call any method. The area's background work (deliveries, the
// automatic reply, delayed saves) runs in a task group of its own under Deps::tasks; the
// destructor stops and joins it, then flushes a history change that was still waiting.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/chat/auto_reply.h"
#include "client/chat/chat_log.h"
#include "client/chat/circle.h"
#include "client/chat/conversation.h"
#include "client/chat/deps.h"
#include "client/chat/forgotten.h"
#include "client/chat/history.h"
#include "client/chat/line_id.h"
#include "client/chat/outbox.h"
#include "client/chat/receiver.h"
#include "client/chat/runtime_background.h"
#include "client/chat/seen_lines.h"
#include "client/chat/sender.h"
#include "client/chat/unread.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/json/json_fwd.h"
#include "core/runtime/blocking_pool.h"
#include "core/runtime/task_group.h"
#include "core/statedir/state_paths.h"
#include "p2p/base/handler_table.h"

namespace zv::chat {

// Leaves a line that a retry could not deliver at the signal as held mail, then reports back
// through outbox.markMailed(row.id) or outbox.noteMailFailed(row.id, error). Installed once,
// before the first outbox pass; while none is installed a line simply keeps waiting.
class MailHook {
 public:
  virtual ~MailHook() = default;
  virtual libp2p::Task<void> deposit(Outbox& outbox, libp2p::PeerId peer, Unsent row) = 0;
};

class ChatArea {
 public:
  static constexpr std::chrono::seconds kOutboxEvery{5};

  struct Deps {
    Access& access;
    Account& account;
    Machine& machine;
    StreamOpener& streams;
    TaskGroup& tasks;        // the area's own group runs under it
    BlockingPool& blocking;  // where the files are written
    Taskbar& taskbar;
    const Clock& clock;
    // Where "chat-history.json" and "zarvane-chatout.json" live. Without a state folder the
    // history is off and the outbox lives in memory.
    StatePaths paths;
    RandomSource random = secureRandom;
    ChatLog log = {};
    // The conversation the user's window shows now (its peer as asked, "" for none); the
    // outbound channels aim at that peer. May be empty.
    std::function<void(std::string_view peer)> shown = {};
  };
  explicit ChatArea(Deps deps);
  // Calls stop().
  ~ChatArea();
  // Stops and joins the area's tasks, then saves a change of the history that was still
  // waiting. Idempotent; call it while the runtime still runs.
  void stop();

  ChatArea(const ChatArea&) = delete;
  ChatArea& operator=(const ChatArea&) = delete;

  // Loads the history and the outbox and hooks the debounced save.
  void start();

  // --- background work ---
  libp2p::Task<void> handleChatStream(libp2p::StreamPtr s) {
    return receiver_.handleChatStream(std::move(s));
  }
  // The area's row of the stream-handler table: "/halvik/chat/1.0.0", on relayed connections
  // too, and exempt from the table's grant check because the handler answers a peer without
  // a grant itself (with the reason, which the sender shows).
  std::vector<p2p::StreamRow> streamRows();
  // One pass of the outbox: sends the lines that are due, one after another; stops between
  // lines once the area stops.
  libp2p::Task<void> outboxPass();
  // One pass of the own-account circle.
  libp2p::Task<void> circlePass();
  void setMailHook(MailHook* hook) { mailHook_.store(hook); }
  // The names of the area's background tasks still running (deliveries, replies, saves).
  std::vector<std::string> running() const { return tasks_.running(); }

  // --- the local API ---
  // "/api/peers/chat/send": files the line and delivers it in the background.
  // {"sent": true, "id"}, or {"error": "nothing to send"} / {"error": "bad peer id"}.
  json::Json sendFromWeb(std::string_view peer, std::string_view text);
  // "/api/chat/send": to a listed user over its live connections, one after another.
  // {"sent": true}, or {"error": "nothing to send"}, {"error": "no such peer on the list"},
  // {"error": "that device is not connected right now"}.
  json::Json sendToUser(std::string_view peer, std::string_view text);
  json::Json conversation(std::string_view peer) const;  // "/api/peers/chat"
  // The same lines without counting as shown (the channel socket's frames).
  json::Json conversationView(std::string_view peer) const;
  json::Json markRead(std::string_view peer);            // "/api/peers/read"
  json::Json threads() const;                            // "/api/chat/threads"
  json::Json thread(std::string_view peer) const;        // "/api/chat/thread"
  std::size_t countUnread(std::string_view peer) const;  // the peer list's badge
  // "/api/users/revoke": keeps the circle from granting the user again for 5 minutes.
  void noteForgotten(std::string_view user);
  // Saves the history now (before the background service is installed).
  void saveHistory();

  // --- the parts, for neighbours that file lines (files, held mail) ---
  State& state() { return state_; }
  Outbox& outbox() { return outbox_; }
  ChatSender& sender() { return sender_; }
  SeenLines& seenLines() { return seen_; }
  // The own-account circle (the file receivers give a refused sender its second chance).
  Circle& circle() { return circle_; }
  History* history() { return history_.get(); }

 private:
  libp2p::Task<void> deliverWebLine(libp2p::PeerId peer, std::string peerText, std::string id,
                                    std::string text, std::int64_t seq, WallTime at);
  void flushHistory();
  libp2p::Task<void> deliverToUser(std::vector<std::string> conns, std::string label,
                                   std::string text);

  Deps d_;
  const Result<std::string> historyPath_, outboxPath_;
  TaskGroup tasks_;
  RuntimeBackground background_;
  State state_;
  Unread unread_;
  SeenLines seen_;
  Forgotten forgotten_;
  LineCounter counter_;
  Outbox outbox_;
  std::unique_ptr<History> history_;  // null without a state folder
  ChatSender sender_;
  Circle circle_;
  AutoReply autoReply_;
  ChatReceiver receiver_;
  std::atomic<MailHook*> mailHook_{nullptr};
};

}  // namespace zv::chat
