/*
 * Builds the chat parts around one shared State and carries a line from the local API to its peer.
 * The send calls check their input, file the line and answer at once, while a background task does
 * the delivery. A web line that fails goes to the outbox, and outboxPass tries it again until it
 * is delivered or refused. Lines to a listed user go over that user's live connections instead and
 * are not queued. File work goes through the blocking pool, and stop() ends the tasks before the
 * last history save.
 */
#include "client/chat/chat_area.h"

#include "client/chat/chat_wire.h"
#include "client/chat/history_file.h"
#include "client/chat/views.h"
#include "core/json/gojson.h"
#include "core/text/space.h"

namespace zv::chat {

namespace {
std::string pathOrEmpty(const Result<std::string>& p) { return p ? *p : std::string(); }
}  // namespace

// Members are built in the order the class declares them, not the order written here. history_
// must come before autoReply_ and receiver_, which take its raw pointer, and after state_, unread_
// and background_, which it refers to. Everything reads from d_ because deps has been moved from
// by then.
ChatArea::ChatArea(Deps deps)
    : d_(std::move(deps)),
      historyPath_(d_.paths.path(kHistoryFileName)),
      outboxPath_(d_.paths.path(kOutboxFileName)),
      tasks_(d_.tasks.executor(), d_.tasks.context()),
      background_(tasks_, d_.blocking),
      state_(d_.clock),
      outbox_(pathOrEmpty(outboxPath_), d_.clock, d_.log),
      history_(historyPath_ ? std::make_unique<History>(History::Options{.path = *historyPath_,
                                                                         .state = state_,
                                                                         .unread = unread_,
                                                                         .background = background_,
                                                                         .clock = d_.clock,
                                                                         .log = d_.log})
                            : nullptr),
      sender_(d_.streams, d_.machine, state_, d_.clock, d_.log, tasks_.context()),
      circle_(d_.access, d_.account, d_.machine, forgotten_, d_.clock),
      autoReply_(AutoReply::Options{.background = background_,
                                    .sender = sender_,
                                    .outbox = outbox_,
                                    .state = state_,
                                    .history = history_.get(),
                                    .machine = d_.machine,
                                    .counter = counter_,
                                    .clock = d_.clock,
                                    .random = d_.random,
                                    .log = d_.log}),
      receiver_(ChatReceiver::Options{.access = d_.access,
                                      .circle = circle_,
                                      .seen = seen_,
                                      .state = state_,
                                      .history = history_.get(),
                                      .background = background_,
                                      .taskbar = d_.taskbar,
                                      .autoReply = autoReply_,
                                      .machine = d_.machine,
                                      .clock = d_.clock,
                                      .log = d_.log}) {}

ChatArea::~ChatArea() { stop(); }

// The order matters: cancel, wait, then flush. A task that still changes the history while it ends
// is thereby covered by the save. The destructor calls this again after an explicit stop, and the
// first test turns that into a no-op.
void ChatArea::stop() {
  if (tasks_.stopped()) return;
  tasks_.stop("chat stopping");
  tasks_.join();
  flushHistory();
}

std::vector<p2p::StreamRow> ChatArea::streamRows() {
  // The handler captures this, so the row must not be called once the area is gone.
  return {p2p::StreamRow{
      .protocol = std::string(kChatProtocol),
      .rule = {.allowLimited = true},
      .handler = [this](libp2p::StreamPtr s) { return handleChatStream(std::move(s)); }}};
}

// Without a state folder history_ is null and is skipped, but outbox_ exists either way and is
// loaded in both cases.
void ChatArea::start() {
  if (history_) {
    history_->start();
  } else {
    d_.log.linef("[chat] no state directory, so this conversation will not be kept: {}",
                 historyPath_.error().text);
  }
  if (!outboxPath_) {
    d_.log.linef("[chat] no state directory, so unsent messages will not survive a restart: {}",
                 outboxPath_.error().text);
  }
  outbox_.load();
  if (const auto n = outbox_.count(); n > 0) {
    d_.log.linef("[chat] {} message(s) were still waiting to be delivered", n);
  }
}

// Each due row ends in one of three ways. Delivered and refused rows leave the outbox, a refusal
// also being shown in the conversation, while any other failure puts the row back under the same
// id with the new reason. Rows are copies taken at the start, so a line that falls due during the
// pass waits for the next one.
libp2p::Task<void> ChatArea::outboxPass() {
  const ContextPtr& ctx = tasks_.context();
  const WallTime now = d_.clock.now();
  std::vector<Unsent> rows;
  // Filled by reference on the pool. The await below must finish before rows is read.
  std::function<void()> work = [&] { rows = outbox_.due(now); };
  co_await background_.blocking(std::move(work));
  for (const auto& row : rows) {
    // Stopping here loses nothing, since a row leaves the outbox only after its outcome is known.
    if (ctx->cancelled()) co_return;
    auto peer = libp2p::PeerId::parse(row.peer);
    // A peer id that does not parse can never be dialled, so the row is dropped instead of coming
    // back in later passes.
    if (!peer) {
      std::function<void()> work = [&] { outbox_.done(row.id); };
      co_await background_.blocking(std::move(work));
      continue;
    }
    const auto outcome =
        co_await sender_.sendChatLine(*peer, row.id, row.text, fromUnixSeconds(row.at));
    if (outcome.delivered()) {
      std::function<void()> work = [&] { outbox_.done(row.id); };
      co_await background_.blocking(std::move(work));
      // tries counts the failures so far, so the attempt that got through is added: two failed
      // tries and this one log "3 attempt(s)".
      d_.log.linef("[chat] -> {} id={} ok after {} attempt(s): {}", shortPeer(row.peer), row.id,
                   row.tries + 1, cut(row.text));
    } else if (outcome.refused()) {
      std::function<void()> work = [&] { outbox_.done(row.id); };
      co_await background_.blocking(std::move(work));
      state_.PushSendErrorTo(row.peer, std::string(kPathPeer), cut(outcome.text));
      d_.log.linef("[chat] {} refused a queued message; it will not be retried: {}",
                   shortPeer(row.peer), cut(outcome.text));
    } else {
      std::function<void()> work = [&] {
        // Adding an id that is already waiting counts one more try on that row. The first time and
        // seq are passed again, so a late delivery still carries the time the line was written.
        outbox_.add(row.peer, row.id, row.text, row.seq, fromUnixSeconds(row.at),
                    cut(outcome.text));
      };
      co_await background_.blocking(std::move(work));
      // Runs after the row is back in the outbox, because the hook reports its result there by row
      // id. The row it gets is the copy from the start of the pass, without the failure just
      // recorded.
      if (MailHook* hook = mailHook_.load()) co_await hook->deposit(outbox_, *peer, row);
    }
  }
}

libp2p::Task<void> ChatArea::circlePass() {
  // The deadline is one pass period away, so a slow pass does not run on past the time of the
  // next.
  co_await circle_.authorizeOwnMachinesForChat(libp2p::Clock::now() + Circle::kPassEvery);
}

// Both checks come before anything is filed, so a rejected call leaves no trace in the
// conversation. Text is checked first: a blank text with a bad peer id answers "nothing to send".
json::Json ChatArea::sendFromWeb(std::string_view peerIn, std::string_view textIn) {
  const std::string_view text = text::trimSpace(textIn);
  const std::string peerText(text::trimSpace(peerIn));
  if (text.empty()) return chatErrorAnswer("nothing to send");
  auto peer = libp2p::PeerId::parse(peerText);
  if (!peer) return chatErrorAnswer("bad peer id");
  const WallTime now = d_.clock.now();
  std::string id = newChatLineID(d_.random, now);
  const std::int64_t seq = counter_.next();
  state_.PushOwnWithID(peerText, std::string(kPathPeer), "me", std::string(text), id, nullptr);
  // The delivery outlives this call, so it gets its own strings rather than views into the
  // arguments. The line is already filed here, which lets the delivery update it however soon it
  // ends.
  background_.spawn("chat delivery",
                    deliverWebLine(*peer, peerText, id, std::string(text), seq, now));
  return chatSentAnswer(id);
}

libp2p::Task<void> ChatArea::deliverWebLine(libp2p::PeerId peer, std::string peerText,
                                            std::string id, std::string text, std::int64_t seq,
                                            WallTime at) {
  const auto outcome = co_await sender_.sendChatLine(peer, id, text, at);
  const std::string_view label = shortPeer(peerText);
  if (outcome.delivered()) {
    state_.FinishSend("sent");
    d_.log.linef("[chat] -> {} id={} ok: {}", label, id, cut(text));
  } else if (outcome.refused()) {
    state_.PushSendErrorTo(peerText, std::string(kPathPeer), cut(outcome.text));
    d_.log.linef("[chat] -> {} id={} REFUSED: {}", label, id, cut(outcome.text));
  } else {
    // Only a failure that is not a refusal is queued. This first one counts as try 1.
    std::function<void()> work = [&] {
      outbox_.add(peer.toBase58(), id, text, seq, at, cut(outcome.text));
    };
    co_await background_.blocking(std::move(work));
    d_.log.linef("[chat] -> {} id={} queued ({}): {}", label, id, cut(outcome.text), cut(text));
  }
}

json::Json ChatArea::sendToUser(std::string_view peerIn, std::string_view textIn) {
  const std::string_view text = text::trimSpace(textIn);
  const std::string_view peer = text::trimSpace(peerIn);
  if (text.empty()) return chatErrorAnswer("nothing to send");
  std::string user;
  for (const auto& u : d_.access.users()) {
    // Takes the full id or its short form. The first match in the list wins.
    if (u.id == peer || shortUserId(u.id) == peer) {
      user = u.id;
      break;
    }
  }
  if (user.empty()) return chatErrorAnswer("no such peer on the list");
  // Checked before filing, because a line for a user with no connection is neither shown nor
  // queued.
  auto conns = d_.access.connsForUser(user);
  if (conns.empty()) return chatErrorAnswer("that device is not connected right now");
  std::string label = d_.access.labelForConn(conns.front());
  if (label.empty()) label = shortUserId(user);
  // The line has no id, so no outbox row or later retry can be matched to it.
  state_.PushOwnWithID(user, std::string(kPathPeer), "me", std::string(text), "", nullptr);
  background_.spawn("chat delivery",
                    deliverToUser(std::move(conns), std::move(label), std::string(text)));
  return chatSentAnswer();
}

// Stops at the first connection that acknowledges the line. A refusal counts like a failure here
// and moves on to the next connection, and if none takes the line only the last error is shown.
libp2p::Task<void> ChatArea::deliverToUser(std::vector<std::string> conns, std::string label,
                                           std::string text) {
  std::string lastErr;
  for (const auto& conn : conns) {
    auto peer = libp2p::PeerId::parse(conn);
    if (!peer) {
      lastErr = peer.error().text;
      continue;
    }
    // `sendChatOn`: no line id, stamped now.
    const std::string noId;
    const auto outcome = co_await sender_.sendChatLine(*peer, noId, text, WallTime{});
    if (outcome.delivered()) {
      state_.FinishSend("sent to " + label);
      co_return;
    }
    lastErr = outcome.text;
  }
  state_.PushSendErrorTo("", std::string(kPathPeer), cut(lastErr));
}

json::Json ChatArea::conversation(std::string_view peer) const {
  const std::string p(text::trimSpace(peer));
  // Asking for a conversation this way counts as opening it. conversationView builds the same
  // answer without this call.
  if (d_.shown) d_.shown(p);
  auto pending = outbox_.pending(p);
  return buildZvConversation(state_.Snapshot(), pending, p, d_.clock.now());
}

json::Json ChatArea::conversationView(std::string_view peer) const {
  const std::string p(text::trimSpace(peer));
  // The waiting state of a line comes from joining the filed lines with the peer's outbox rows.
  return buildZvConversation(state_.Snapshot(), outbox_.pending(p), p, d_.clock.now());
}

json::Json ChatArea::markRead(std::string_view peerIn) {
  const std::string_view peer = text::trimSpace(peerIn);
  // The read marks are saved with the history, so a save is requested only when the mark really
  // changed and there is a history to write.
  if (unread_.markRead(peer, d_.clock.now()) && history_) history_->schedule();
  return peerReadAnswer(peer);
}

json::Json ChatArea::threads() const {
  return chatThreads(state_.Snapshot(), d_.access.users(), d_.machine.connectedUsers(),
                     unixSeconds(d_.clock.now()));
}

json::Json ChatArea::thread(std::string_view peer) const {
  return chatThreadAnswer(state_.Snapshot(), text::trimSpace(peer));
}

std::size_t ChatArea::countUnread(std::string_view peer) const {
  // The namespace is needed because the member of the same name hides the free function. The peer
  // is used as given, without the trimming the calls above do.
  return chat::countUnread(state_.Snapshot(), peer, unread_.lastRead(peer));
}

void ChatArea::noteForgotten(std::string_view user) { forgotten_.note(user, d_.clock.now()); }

void ChatArea::saveHistory() {
  // A failed save is not reported to the caller.
  if (history_) (void)history_->save(configfile::Durability::kFlush);
}

void ChatArea::flushHistory() {
  if (history_) (void)history_->flushChanges();
}

}  // namespace zv::chat
