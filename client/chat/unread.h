// `zvUnread`: the read marks, one per conversation, that give the unread counts of the peer
// list. Marks only move forward to now; none is ever removed. Saved with the history.
// Any thread may call it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "client/chat/conversation.h"
#include "core/base/clock.h"

namespace zv::chat {

class Unread {
 public:
  // Sets the peer's mark to now; false (and nothing changes) for an empty peer.
  bool markRead(std::string_view peer, WallTime now);
  // A mark loaded from the file; an empty peer or the zero time is ignored.
  void restore(std::string_view peer, WallTime at);
  // The marks as unix milliseconds; `version` (when given) gets version() of the same moment.
  std::map<std::string, std::int64_t> snapshotMillis(std::uint64_t* version = nullptr) const;
  // The peer's mark, or the zero time.
  WallTime lastRead(std::string_view peer) const;
  // Grows with every change, so a save can tell whether it covers a change.
  std::uint64_t version() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, WallTime, std::less<>> read_;  // guarded by mu_
  std::uint64_t version_ = 0;                          // guarded by mu_
};

// `countUnread`: the lines of the peer's conversation that are not own lines and are later
// than the peer's mark (all of them without a mark). Error lines count.
std::size_t countUnread(const Snapshot& snap, std::string_view peer, WallTime lastRead);

}  // namespace zv::chat
