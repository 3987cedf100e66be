// `handleChatStream`: the receiving side of "/halvik/chat/1.0.0".
//
// Who may send: a peer access control admits (or, failing that, one the own-account circle
// admits on the spot), holding a `chat` grant "forever" or an unexpired "until". Others get
// "denied" with the reason and nothing is filed. A line is filed once: one seen in the last 30
// minutes, or one whose id its conversation already holds (also after a restart, since the
// conversation is restored from the history), is acknowledged again without filing. A filed
// line is saved to the history before the "ack", so an acknowledged line survives a crash of
// the process.
//
// Deadlines: 10 s to write a denial, 30 s for the rest; the message read is capped at 1 MiB.
// Each stream runs its own handler; any thread.
#pragma once

#include <chrono>

#include "client/chat/auto_reply.h"
#include "client/chat/chat_log.h"
#include "client/chat/circle.h"
#include "client/chat/conversation.h"
#include "client/chat/deps.h"
#include "client/chat/seen_lines.h"
#include "core/base/clock.h"
#include "libp2p/net/stream.h"

namespace zv::chat {

class History;

class ChatReceiver {
 public:
  static constexpr std::chrono::seconds kDenyDeadline{10};
  static constexpr std::chrono::seconds kReadDeadline{30};

  struct Options {
    Access& access;
    Circle& circle;
    SeenLines& seen;
    State& state;
    History* history;  // null without a state folder
    Background& background;
    Taskbar& taskbar;
    AutoReply& autoReply;
    Machine& machine;
    const Clock& clock;
    ChatLog log;
  };
  explicit ChatReceiver(Options opts);

  libp2p::Task<void> handleChatStream(libp2p::StreamPtr s);

 private:
  libp2p::Task<void> exchange(libp2p::Stream& s, const libp2p::PeerId& sender);
  libp2p::Task<void> ackChat(libp2p::Stream& s, const std::string& sender);

  Options o_;
};

}  // namespace zv::chat
