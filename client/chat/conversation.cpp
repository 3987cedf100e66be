/*
 * Keeps chat lines in a deque ordered by time, beside a second deque of revision numbers that must
 * stay the same length and order. Filing calls build a MessageEntry and go through PushMessage,
 * which finds the place, trims, raises the version and then runs the change hook unlocked.
 * Received text lines and error lines end the send state afterwards. Restore replaces all lines
 * without running the hook. mu_ is not recursive, so code holding it must not call a method that
 * locks it.
 */
#include "client/chat/conversation.h"

#include <algorithm>
#include <mutex>

namespace zv::chat {

namespace {
// A received line stamped this close to now is never shown above what is already on screen.
constexpr auto kClockSlack = std::chrono::seconds(90);
// How far back an insertion looks for its place.
constexpr std::size_t kInsertScan = 50;
}  // namespace

State::State(const Clock& clock, std::size_t maxMessages) : clock_(clock), max_(maxMessages) {}

// Scans from the back for the last line of the same conversation and raises t to its time if t is
// earlier. With now and that line both at 1000 s, a stamp of 970 becomes 1000, while 909 is
// outside the window and stays. An empty peer is compared with the last line of any conversation.
WallTime State::notBeforeWhatIsOnScreen(const std::string& peer, WallTime t) const {
  const WallTime now = clock_.now();
  if (t < now - kClockSlack || t > now + kClockSlack) return t;
  std::shared_lock lock(mu_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (peer.empty() || it->peer == peer) return t < it->when ? it->when : t;
  }
  return t;
}

void State::ReceiveIncomingAt(IncomingLine line) {
  WallTime when = line.when == WallTime{} ? stamp() : line.when;
  // Must come before line.peer is moved below. A line raised to an equal time lands after the one
  // it was measured against, because PushMessage puts ties last.
  when = notBeforeWhatIsOnScreen(line.peer, when);
  std::string status = std::move(line.status);
  PushMessage(MessageEntry{.when = when,
                           .direction = std::string(kDirPeer),
                           .path = std::move(line.path),
                           .from = std::move(line.from),
                           .text = std::move(line.text),
                           .attach = std::move(line.attach),
                           .peer = std::move(line.peer),
                           .id = std::move(line.id),
                           .via = std::move(line.via)});
  // The hook has already run by now, so a snapshot taken inside it still shows the earlier status.
  FinishSend(std::move(status));
}

void State::ReceiveNoteAt(std::string peer, std::string from, std::shared_ptr<const ShareNote> note,
                          std::string id, std::string via, WallTime when) {
  if (!note) return;
  PushMessage(MessageEntry{.when = when == WallTime{} ? stamp() : when,
                           .direction = std::string(kDirPeer),
                           .from = std::move(from),
                           .note = std::move(note),
                           .peer = std::move(peer),
                           .id = std::move(id),
                           .via = std::move(via)});
}

void State::PushOwnWithID(std::string peer, std::string path, std::string from, std::string text,
                          std::string id, std::shared_ptr<const Attachment> attach) {
  pushOwn(std::move(peer), std::move(path), std::move(from), std::move(text), std::move(id),
          std::move(attach), false);
}

void State::PushOwnAuto(std::string peer, std::string path, std::string from, std::string text,
                        std::string id, std::shared_ptr<const Attachment> attach) {
  pushOwn(std::move(peer), std::move(path), std::move(from), std::move(text), std::move(id),
          std::move(attach), true);
}

void State::pushOwn(std::string peer, std::string path, std::string from, std::string text,
                    std::string id, std::shared_ptr<const Attachment> attach, bool autoReply) {
  PushMessage(MessageEntry{.when = stamp(),
                           .direction = std::string(kDirMe),
                           .path = std::move(path),
                           .from = std::move(from),
                           .text = std::move(text),
                           .attach = std::move(attach),
                           .peer = std::move(peer),
                           .id = std::move(id),
                           .autoReply = autoReply});
}

void State::PushSendErrorTo(std::string peer, std::string path, std::string errorText) {
  std::string status = errorText;
  PushMessage(MessageEntry{.when = stamp(),
                           .direction = std::string(kDirErr),
                           .path = std::move(path),
                           .from = "error",
                           .text = std::move(errorText),
                           .peer = std::move(peer)});
  FinishSend(std::move(status));
}

void State::PushMessage(MessageEntry line) {
  std::function<void()> hook;
  {
    std::unique_lock lock(mu_);
    std::size_t pos = messages_.size();
    // Bounds the backward walk: with 70 lines the floor is 20, so even a much older line goes in
    // no lower than index 20. Only strictly later lines are passed: 20 put into 10, 20, 20, 30
    // goes to index 3, behind its equals.
    const std::size_t floor = pos > kInsertScan ? pos - kInsertScan : 0;
    while (pos > floor && messages_[pos - 1].when > line.when) --pos;
    messages_.insert(messages_.begin() + std::ptrdiff_t(pos), std::move(line));
    // Same position as the line, so revs_[i] keeps describing messages_[i].
    revs_.insert(revs_.begin() + std::ptrdiff_t(pos), ++nextRev_);
    // In a full list, a line placed at the very front is the first to go, so it can be dropped
    // right after being filed.
    while (messages_.size() > max_) {  // released at once
      messages_.pop_front();
      revs_.pop_front();
    }
    ++version_;
    // Copied under the lock, so another thread may replace onChange_ while this copy runs.
    hook = onChange_;
  }
  if (hook) hook();
}

void State::SetVia(std::string_view id, std::string via) {
  if (id.empty() || via.empty()) return;
  std::function<void()> hook;
  {
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      if (messages_[i].id == id) {
        messages_[i].via = std::move(via);
        revs_[i] = ++nextRev_;
        ++version_;
        break;
      }
    }
    hook = onChange_;
  }
  if (hook) hook();
}

chat::Snapshot State::Snapshot() const {
  std::shared_lock lock(mu_);
  return chat::Snapshot{.status = status_,
                        .sending = sending_,
                        .messages = {messages_.begin(), messages_.end()},
                        .version = version_};
}

std::uint64_t State::VisitLines(
    const std::function<void(const MessageEntry&, std::uint64_t rev)>& visit) const {
  std::shared_lock lock(mu_);
  for (std::size_t i = 0; i < messages_.size(); ++i) visit(messages_[i], revs_[i]);
  return version_;
}

void State::Restore(std::vector<MessageEntry> lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const MessageEntry& a, const MessageEntry& b) { return a.when < b.when; });
  if (lines.size() > max_) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(max_));
  std::unique_lock lock(mu_);
  messages_.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  // Revs continue from nextRev_ instead of restarting, so work kept under an old line's rev cannot
  // match a restored line.
  revs_.clear();
  for (std::size_t i = 0; i < messages_.size(); ++i) revs_.push_back(++nextRev_);
  ++version_;
}

// A thread that has already copied the earlier hook may still call it after this returns, so
// whatever that hook refers to must outlive such a call.
void State::OnChange(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(hook);
}

// Searches only the lines still held, so an id whose line was trimmed away counts as not received.
bool State::HasReceived(std::string_view peer, std::string_view id) const {
  // Lines without an id are stored with an empty one and would otherwise match each other.
  if (id.empty()) return false;
  std::shared_lock lock(mu_);
  return std::any_of(messages_.begin(), messages_.end(), [&](const MessageEntry& m) {
    return m.id == id && m.peer == peer && m.direction == kDirPeer;
  });
}

// Touches neither version_ nor the hook, since both follow the lines and not the status.
void State::FinishSend(std::string status) {
  std::unique_lock lock(mu_);
  sending_ = false;
  status_ = std::move(status);
}

void State::SetStatus(std::string status) {
  std::unique_lock lock(mu_);
  status_ = std::move(status);
}

std::uint64_t State::version() const {
  std::shared_lock lock(mu_);
  return version_;
}

}  // namespace zv::chat
