// `sendChatLine`: delivers one own line to a peer over "/halvik/chat/1.0.0" within 20 s, on
// the stream that stream opening by direction gives for "up" (relayed connections allowed),
// and waits for the reply. On "ack" the line's route is stored in the conversation (`SetVia`).
// A "denied" reply is a refusal, final for every caller; anything else is a failure the
// outbox tries again.
//
// Any thread may call it; each call opens its own stream.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/chat/chat_log.h"
#include "client/chat/conversation.h"
#include "client/chat/deps.h"
#include "core/base/context.h"
#include "core/base/clock.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::chat {

// What every refusal matches (`errChatRefused`); a refusal's own text is the peer's reason.
inline constexpr std::string_view kChatRefusedText = "the other machine refused the message";
// The reason relayed connections may carry a chat line.
inline constexpr std::string_view kChatLimitedReason = "halvik-listener-chat";

struct SendOutcome {
  enum class Kind { kDelivered, kRefused, kFailed };
  Kind kind = Kind::kDelivered;
  std::string text;  // the refusal's reason (`chatRefusal`), or the failure

  bool delivered() const { return kind == Kind::kDelivered; }
  bool refused() const { return kind == Kind::kRefused; }
};

class ChatSender {
 public:
  static constexpr std::chrono::seconds kSendLimit{20};

  // When `stop` (may be null) is cancelled, an exchange under way ends at once (its stream is
  // reset) and new ones fail: the line then waits in the outbox for the next run.
  ChatSender(StreamOpener& streams, Machine& machine, State& state, const Clock& clock,
             ChatLog log = {}, ContextPtr stop = nullptr);

  // `written` is the line's time (now when zero); an empty id sends none. The whole exchange
  // ends within 20 s, or by `limit` when that is sooner.
  libp2p::Task<SendOutcome> sendChatLine(libp2p::PeerId peer, std::string id, std::string text,
                                         WallTime written,
                                         libp2p::Clock::time_point limit = libp2p::kNoDeadline);

 private:
  StreamOpener& streams_;
  Machine& machine_;
  State& state_;
  const Clock& clock_;
  const ChatLog log_;
  const ContextPtr stop_;
};

}  // namespace zv::chat
