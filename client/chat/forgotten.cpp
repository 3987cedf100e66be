/*
 * Keeps a locked map from trimmed peer id to the time it was last noted; recently() checks the age
 * itself, since old entries are pruned only by note().
 */
#include "client/chat/forgotten.h"

#include "core/text/space.h"

namespace zv::chat {

void Forgotten::note(std::string_view peer, WallTime now) {
  peer = text::trimSpace(peer);
  if (peer.empty()) return;
  std::lock_guard lock(mu_);
  at_[std::string(peer)] = now;
  std::erase_if(at_, [&](const auto& e) { return now - e.second > kMemory; });
}

bool Forgotten::recently(std::string_view peer, WallTime now) const {
  peer = text::trimSpace(peer);
  std::lock_guard lock(mu_);
  auto it = at_.find(peer);
  return it != at_.end() && now - it->second <= kMemory;
}

}  // namespace zv::chat
