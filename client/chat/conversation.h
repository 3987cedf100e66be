// The conversation model: every chat line this machine shows, of all conversations, in one
// list ordered by time, with the send status line and a change hook (the history's debounced
// save). A line belongs to the conversation named by its `peer`: the other machine's peer id
// in base58, or the user id that access control holds for it.
//
// Filing never fails; bad input is absorbed (a zero time means now, a missing share note files
// nothing). Lines leave only by trimming to the size limit.
//
// Threads: any thread may call any method. One read-write lock guards everything; the change
// hook is read under the lock and called after it is released, on the caller's thread, so the
// hook may take a snapshot itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"

namespace zv::chat {

// Directions of a line.
inline constexpr std::string_view kDirMe = "me";      // written on this machine
inline constexpr std::string_view kDirPeer = "peer";  // received
inline constexpr std::string_view kDirErr = "err";    // an error shown in the conversation

// The path label every caller passes.
inline constexpr std::string_view kPathPeer = "peer";

// How many lines the listener's conversation keeps.
inline constexpr std::size_t kListenerMaxMessages = 2000;

inline constexpr std::string_view kInitialStatus =
    "pick a channel in Chat, type a message, press enter to send";

struct Attachment {
  std::string name;        // file or folder name
  std::string path;        // local path; empty on received lines
  std::int64_t size = 0;   // bytes
  std::int64_t files = 0;  // number of files of a folder
  bool isDir = false;

  bool operator==(const Attachment&) const = default;
};

struct ShareNote {
  bool open = false;  // false: the sender took its shared folder back
  std::string root;
  std::string write;  // the write mode offered

  bool operator==(const ShareNote&) const = default;
};

// One line. Attachment and note are shared between snapshots and never change after filing.
struct MessageEntry {
  WallTime when{};
  std::string direction;  // kDirMe, kDirPeer or kDirErr
  std::string path;       // kPathPeer
  std::string from;       // "me", "bot", "error", or the sender's name
  std::string text;
  std::shared_ptr<const Attachment> attach;
  std::shared_ptr<const ShareNote> note;
  std::string peer;  // the conversation; empty for lines of none
  std::string id;    // line id; empty where there is none
  std::string via;   // "direct", "relayed", "relayed via <relay>", "held at the signal" or ""
  bool autoReply = false;
};

struct Snapshot {
  std::string status;
  bool sending = false;
  std::vector<MessageEntry> messages;  // oldest first
  std::uint64_t version = 0;           // see State::version()
};

// A received line, as ReceiveIncomingAt files it.
struct IncomingLine {
  std::string peer;
  std::string path{kPathPeer};
  std::string from;
  std::string text;
  std::string status;  // the status line afterwards
  std::string id;
  std::string via;
  WallTime when{};  // the zero time: now
  std::shared_ptr<const Attachment> attach;
};

class State {
 public:
  explicit State(const Clock& clock, std::size_t maxMessages = kListenerMaxMessages);

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A received line, stamped with its own time (now when zero), but never placed before the
  // newest line of its conversation when its time is within 90 s of now; ends the send state
  // with the line's status.
  void ReceiveIncomingAt(IncomingLine line);
  // A received share note at its own time (now when zero), without the 90 s rule; leaves the
  // status alone. Nothing is filed without a note.
  void ReceiveNoteAt(std::string peer, std::string from, std::shared_ptr<const ShareNote> note,
                     std::string id, std::string via, WallTime when);
  // An own line, stamped now.
  void PushOwnWithID(std::string peer, std::string path, std::string from, std::string text,
                     std::string id, std::shared_ptr<const Attachment> attach);
  // An own line of the automatic reply.
  void PushOwnAuto(std::string peer, std::string path, std::string from, std::string text,
                   std::string id, std::shared_ptr<const Attachment> attach);
  // An error line ("err", from "error"), stamped now; ends the send state with the error.
  void PushSendErrorTo(std::string peer, std::string path, std::string errorText);

  // Inserts one line in time order (looking back at most 50 lines), trims to the limit and
  // fires the change hook.
  void PushMessage(MessageEntry line);
  // Sets `via` on the oldest line with this id and fires the hook (also when no line has it).
  // An empty id or route does nothing.
  void SetVia(std::string_view id, std::string via);

  chat::Snapshot Snapshot() const;
  // Calls `visit(line, rev)` for every line, oldest first, under the read lock (so `visit` must
  // not call back into the State), and returns the version the lines are at. `rev` names the
  // line's content: a line gets a new one when it is filed, restored or changed, so a writer may
  // keep what it made of a line under its rev.
  std::uint64_t VisitLines(
      const std::function<void(const MessageEntry&, std::uint64_t rev)>& visit) const;
  // Replaces the lines by these, sorted stably by time and cut to the newest lines that fit.
  // Fires no hook.
  void Restore(std::vector<MessageEntry> lines);
  // Installs the change hook, replacing an earlier one.
  void OnChange(std::function<void()> hook);

  // Whether a received line of this conversation with this id is on file.
  bool HasReceived(std::string_view peer, std::string_view id) const;

  // Send state.
  void FinishSend(std::string status);
  void SetStatus(std::string status);

  // Grows with every change of the lines, so a save can tell whether it covers a change.
  std::uint64_t version() const;
  std::size_t maxMessages() const { return max_; }

 private:
  WallTime stamp() const { return wholeSeconds(clock_.now()); }
  void pushOwn(std::string peer, std::string path, std::string from, std::string text,
               std::string id, std::shared_ptr<const Attachment> attach, bool autoReply);
  WallTime notBeforeWhatIsOnScreen(const std::string& peer, WallTime t) const;

  const Clock& clock_;
  const std::size_t max_;

  mutable std::shared_mutex mu_;
  std::string status_{kInitialStatus};  // guarded by mu_
  bool sending_ = false;                // guarded by mu_
  std::deque<MessageEntry> messages_;   // guarded by mu_; the oldest go from the front
  std::deque<std::uint64_t> revs_;      // guarded by mu_; each line's rev, beside messages_
  std::uint64_t nextRev_ = 0;           // guarded by mu_
  std::uint64_t version_ = 0;           // guarded by mu_
  std::function<void()> onChange_;      // guarded by mu_
};

}  // namespace zv::chat
