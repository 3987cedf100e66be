/*
 * Decides whether an incoming chat line earns the automatic answer and, if so, delivers that
 * answer in a background task. The setting and the text are each trimmed and compared as whole
 * words. dispatchAutoReply then files the reply, saves it and tries to send it, with the outbox as
 * fallback. One id and one time serve all these steps, so a queued copy is the same line as the
 * filed one.
 */
#include "client/chat/auto_reply.h"

#include <algorithm>
#include <cctype>

#include "client/chat/history.h"
#include "core/text/space.h"

namespace zv::chat {

namespace {
bool equalsLowerAscii(std::string_view s, std::string_view lower) {
  // The size test must come first, because std::equal is given no end for lower. Only s is folded,
  // so lower must already be in lower case.
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           // std::tolower is undefined for a negative char, which a byte of UTF-8 text can be.
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}
}  // namespace

bool botReplyEnabled(std::string_view setting) {
  setting = text::trimSpace(setting);
  for (std::string_view off : {"0", "no", "off", "false"}) {
    if (equalsLowerAscii(setting, off)) return false;
  }
  return true;
}

bool matchesBotTrigger(std::string_view text) {
  // No character outside ASCII folds to one of the letters of "hello", so comparing ASCII
  // letters without case is the whole of Unicode simple case folding here.
  return equalsLowerAscii(text::trimSpace(text), "hello");
}

AutoReply::AutoReply(Options opts) : o_(std::move(opts)) {}

void AutoReply::maybeAutoReply(const libp2p::PeerId& peer, std::string_view text) {
  // The answer itself is no trigger, so two machines that both reply cannot keep answering each
  // other.
  if (!botReplyEnabled(o_.machine.botReplySetting()) || !matchesBotTrigger(text)) return;
  o_.background.spawn("chat auto reply", dispatchAutoReply(peer, std::string(kBotReplyText)));
}

libp2p::Task<void> AutoReply::dispatchAutoReply(libp2p::PeerId peer, std::string reply) {
  const std::string id = newChatLineID(o_.random, o_.clock.now());
  const WallTime now = o_.clock.now();
  const std::int64_t seq = o_.counter.next();
  const std::string peerText = peer.toBase58();
  o_.state.PushOwnAuto(peerText, std::string(kPathPeer), "bot", reply, id, nullptr);
  if (o_.history) {
    History* history = o_.history;
    std::function<void()> work = [history] {
      (void)history->save(configfile::Durability::kNoFlush);
    };
    co_await o_.background.blocking(std::move(work));
  }
  auto outcome =
      co_await o_.sender.sendChatLine(peer, id, reply, now, libp2p::Clock::now() + kReplyLimit);
  if (outcome.delivered()) {
    o_.state.FinishSend("sent");
    o_.log.linef("[chat] bot reply -> {} id={} ok", shortPeer(peerText), id);
    co_return;
  }
  // The captured references stay valid because this coroutine waits below until the job is done.
  std::function<void()> queue = [&] {
    o_.outbox.add(peerText, id, reply, seq, now, cut(outcome.text));
  };
  co_await o_.background.blocking(std::move(queue));
  o_.log.linef("[chat] bot reply -> {} queued for retry: {}", shortPeer(peerText), outcome.text);
}

}  // namespace zv::chat
