/*
 * Serves one incoming chat stream: it decides whether the sender may write, reads one message,
 * files it as a chat line or share note, and sends back an acknowledgement or a denial. The order
 * in exchange matters: both permission checks come before the message is read, and the history
 * save comes before the "ack". A repeated message is acknowledged again but not filed again.
 * Whichever way exchange returns, handleChatStream then closes the stream.
 */
#include "client/chat/receiver.h"

// GCC 12 reports -Wmismatched-new-delete for the frame of exchange(): it pairs Asio's frame
// deallocation with an aligned_alloc it inlined from elsewhere. The frame is allocated and
// freed by Asio's own matching pair.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "client/chat/chat_wire.h"
#include "client/chat/history.h"
#include "client/chat/route.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"
#include "libp2p/net/connection.h"
#include "p2p/base/p2p.h"

namespace zv::chat {

namespace {

// A share note is described from its own fields, since it may come without text.
std::string preview(const wire::ChatMessage& m, std::string_view text) {
  if (m.share) {
    if (m.share->open) {
      return "[share note: opened " + m.share->root + " (" + m.share->write + ")]";
    }
    return "[share note: took the folder back]";
  }
  return cut(text);
}

}  // namespace

ChatReceiver::ChatReceiver(Options opts) : o_(std::move(opts)) {}

// The by-value parameter keeps the stream alive across suspensions, because exchange only borrows
// it by reference.
libp2p::Task<void> ChatReceiver::handleChatStream(libp2p::StreamPtr s) {
  const auto conn = s->connection();
  // Without a connection the sender is an empty peer id, which still has to pass the checks in
  // exchange.
  const libp2p::PeerId sender = conn ? conn->remotePeer() : libp2p::PeerId();
  o_.log.linef("[chat] session from {} over {} ({})", sender.toBase58(),
               conn ? conn->remoteAddr().toString() : std::string(),
               conn ? p2p::ConnKind(*conn) : std::string_view("direct"));
  co_await exchange(*s, sender);
  s->close();
  o_.log.linef("[chat] session from {} closed", sender.toBase58());
}

libp2p::Task<void> ChatReceiver::exchange(libp2p::Stream& s, const libp2p::PeerId& sender) {
  const std::string senderText = sender.toBase58();

  bool admitted = o_.access.connAllowed(senderText);
  // Asked only when the access list has not already admitted the sender, as this check may
  // suspend.
  if (!admitted) admitted = co_await o_.circle.admitIfInCircle(senderText);
  if (!admitted) {
    o_.log.linef("[chat] unauthorized session from {}", senderText);
    // Set before the write, so a peer that does not read the denial cannot hold the session open
    // without limit.
    s.setDeadline(libp2p::Clock::now() + kDenyDeadline);
    const auto denial = chatDenied(kNotAContactText);
    (void)co_await writeChatMessage(s, denial);
    co_return;
  }

  const std::string user = o_.access.userIdForConn(senderText);
  // Being admitted is not enough: the user's chat grant is checked separately, against the current
  // time.
  if (!grantAllowsChat(o_.access.chatGrant(user), unixSeconds(o_.clock.now()))) {
    o_.log.linef("[chat] {} may not message this machine", shortUserId(user));
    s.setDeadline(libp2p::Clock::now() + kDenyDeadline);
    const auto denial = chatDenied(kNoChatGrantText);
    (void)co_await writeChatMessage(s, denial);
    co_return;
  }

  // No later step in exchange sets another deadline, so time spent filing and saving also counts
  // against the "ack".
  s.setDeadline(libp2p::Clock::now() + kReadDeadline);
  auto msg = co_await readChatMessage(s);
  if (!msg) {
    o_.log.linef("[chat] decode from {} failed: {}", senderText, msg.error().text);
    co_return;
  }
  // An "ack" gets no answer, so two peers cannot go on acknowledging each other.
  if (msg->type == kTypeAck) co_return;
  const std::string text(text::trimSpace(msg->text));
  // Only a share note may come without text; an attachment with blank text is ignored as well.
  if (text.empty() && !msg->share) {
    o_.log.linef("[chat] empty message from {} ignored", senderText);
    co_return;
  }

  // `zvUserOf`: the conversation is keyed by the sender's user, else its peer id.
  const std::string peer = user.empty() ? senderText : user;
  // A blank sender name falls back to the conversation key, so the line still has a name to show.
  const std::string name = text::trimSpace(msg->from).empty() ? peer : msg->from;
  o_.machine.setRecentPeer(senderText, name);

  const WallTime now = o_.clock.now();
  // Called on its own line so that it runs for every message, whatever the state's own record
  // says.
  const bool fresh = o_.seen.firstTime(peer, msg->id, now);
  // Either record is enough to make it a repeat. A sender that missed the first "ack" may send
  // again, so it gets another one, but the message is not filed, auto-replied to or flashed twice.
  if (!fresh || o_.state.HasReceived(peer, msg->id)) {
    o_.log.linef("[chat] <- {} id={} DUPLICATE, already filed; acknowledging again",
                 shortPeer(peer), msg->id);
    co_await ackChat(s, senderText);
    co_return;
  }

  // A missing or malformed time does not reject the message; the zero time is passed on instead.
  WallTime when{};
  if (auto t = text::parseRFC3339(text::trimSpace(msg->sentAt)); t) when = *t;
  std::string via = describeChatRoute(s, o_.machine.relayNames());
  if (msg->share) {
    o_.state.ReceiveNoteAt(
        peer, name,
        std::make_shared<const ShareNote>(ShareNote{
            .open = msg->share->open, .root = msg->share->root, .write = msg->share->write}),
        msg->id, std::move(via), when);
  } else {
    std::shared_ptr<const Attachment> attach;
    if (msg->attach) {
      // The sender's path means nothing here, so the attachment carries none.
      attach = std::make_shared<const Attachment>(Attachment{.name = msg->attach->name,
                                                             .size = msg->attach->size,
                                                             .files = msg->attach->files,
                                                             .isDir = msg->attach->dir});
    }
    o_.state.ReceiveIncomingAt(IncomingLine{.peer = peer,
                                            .from = name,
                                            .text = text,
                                            .status = "incoming from " + name,
                                            .id = msg->id,
                                            .via = std::move(via),
                                            .when = when,
                                            .attach = std::move(attach)});
    // Only chat lines reach the auto-reply; a share note takes the other branch.
    o_.autoReply.maybeAutoReply(sender, text);
  }
  if (o_.history) {
    // Whole on disk before the "ack", without waiting for the disk to flush it (the debounced
    // save this change asked for does that).
    History* history = o_.history;
    // Captures the bare pointer, so the history has to outlive this job.
    std::function<void()> work = [history] {
      (void)history->save(configfile::Durability::kNoFlush);
    };
    // The write runs in the background, yet it is awaited, which keeps it ahead of the "ack"
    // below.
    co_await o_.background.blocking(std::move(work));
  }
  if (!msg->share) o_.taskbar.flashForMessage();

  const std::string shown = preview(*msg, text);
  const std::string_view id = text::trimSpace(msg->id);
  // A blank id is logged as "-".
  o_.log.linef("[chat] <- {} id={}: {}", shortPeer(senderText), id.empty() ? "-" : msg->id, shown);
  o_.log.event("message.received", "listener chat message received",
               {{"remote", senderText}, {"from", name}, {"preview", shown}});
  co_await ackChat(s, senderText);
}

// A failed "ack" is only logged, since the message is already filed by then; if the sender tries
// again with the same id, the duplicate branch in exchange answers it.
libp2p::Task<void> ChatReceiver::ackChat(libp2p::Stream& s, const std::string& sender) {
  const auto ack = chatAck(chatFromName(o_.machine.hostName()), o_.clock.now());
  auto st = co_await writeChatMessage(s, ack);
  if (st) co_return;
  o_.log.linef("[chat] reply to {} failed: {}", sender, st.error().text);
  o_.log.event("ack.failed", "listener chat ack failed",
               {{"remote", sender}, {"error", st.error().text}});
}

}  // namespace zv::chat
