// The automatic reply: a line that says only "hello" (any case, blanks around it allowed) is
// answered "Hello World!" from this machine, unless HALVIK_BOTREPLY is "0", "no", "off" or
// "false" (any case, blanks around it allowed). The reply is filed as an own line ("bot"),
// saved at once, and sent in a background task, so the "hello" is acknowledged without
// waiting; a reply that cannot be delivered goes to the outbox.
//
// Any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "client/chat/chat_log.h"
#include "client/chat/conversation.h"
#include "client/chat/deps.h"
#include "client/chat/line_id.h"
#include "client/chat/outbox.h"
#include "client/chat/sender.h"
#include "core/base/clock.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::chat {

class History;

inline constexpr std::string_view kBotReplyText = "Hello World!";

// `botReplyEnabled`, from the HALVIK_BOTREPLY setting ("" when unset).
bool botReplyEnabled(std::string_view setting);
// `matchesBotTrigger`: the whole text, trimmed, is "hello" in any case.
bool matchesBotTrigger(std::string_view text);

class AutoReply {
 public:
  static constexpr std::chrono::seconds kReplyLimit{30};

  struct Options {
    Background& background;
    ChatSender& sender;
    Outbox& outbox;
    State& state;
    History* history;  // null without a state folder
    Machine& machine;
    LineCounter& counter;
    const Clock& clock;
    RandomSource random;
    ChatLog log;
  };
  explicit AutoReply(Options opts);

  // `maybeAutoReply`: starts the reply when it is on and the text matches.
  void maybeAutoReply(const libp2p::PeerId& peer, std::string_view text);
  // `dispatchAutoReply`: files, saves and sends one reply.
  libp2p::Task<void> dispatchAutoReply(libp2p::PeerId peer, std::string reply);

 private:
  Options o_;
};

}  // namespace zv::chat
