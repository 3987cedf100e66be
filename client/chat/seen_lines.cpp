#include "client/chat/seen_lines.h"

#include <algorithm>

#include "core/text/space.h"

namespace zv::chat {

bool SeenLines::firstTime(std::string_view peer, std::string_view id, WallTime now) {
  id = text::trimSpace(id);
  if (id.empty()) return true;
  std::string key;
  key.reserve(peer.size() + 1 + id.size());
  key.append(peer).append("|").append(id);
  std::lock_guard lock(mu_);
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second <= kWindow) return false;
  if (seen_.size() >= kMaxEntries) {
    std::erase_if(seen_, [&](const auto& e) { return now - e.second > kWindow; });
    if (seen_.size() >= kMaxEntries) {
      seen_.erase(std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      }));
    }
  }
  seen_[std::move(key)] = now;
  return true;
}

std::size_t SeenLines::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace zv::chat
