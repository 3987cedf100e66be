#include "client/chat/seen_lines.h"

#include "core/text/space.h"

namespace zv::chat {

bool SeenLines::firstTime(std::string_view peer, std::string_view id, WallTime now) {
  id = text::trimSpace(id);
  if (id.empty()) return true;
  std::string key;
  key.reserve(peer.size() + 1 + id.size());
  key.append(peer).append("|").append(id);
  std::lock_guard lock(mu_);
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second->first <= kWindow) {
    return false;
  }
  if (seen_.size() >= kMaxEntries) {
    while (!byTime_.empty() && now - byTime_.begin()->first > kWindow) dropLocked(byTime_.begin());
    if (seen_.size() >= kMaxEntries) dropLocked(byTime_.begin());
  }
  if (auto it = seen_.find(key); it != seen_.end()) byTime_.erase(it->second);  // a stale entry
  seen_[key] = byTime_.emplace(now, key);
  return true;
}

void SeenLines::dropLocked(ByTime::iterator it) {
  seen_.erase(it->second);
  byTime_.erase(it);
}

std::size_t SeenLines::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace zv::chat
