#include "client/chat/unread.h"

#include <algorithm>

namespace zv::chat {

bool Unread::markRead(std::string_view peer, WallTime now) {
  if (peer.empty()) return false;
  std::lock_guard lock(mu_);
  read_[std::string(peer)] = now;
  ++version_;
  return true;
}

void Unread::restore(std::string_view peer, WallTime at) {
  if (peer.empty() || at == WallTime{}) return;
  std::lock_guard lock(mu_);
  read_[std::string(peer)] = at;
  ++version_;
}

std::map<std::string, std::int64_t> Unread::snapshotMillis(std::uint64_t* version) const {
  std::lock_guard lock(mu_);
  if (version) *version = version_;
  std::map<std::string, std::int64_t> out;
  for (const auto& [peer, at] : read_) out[peer] = unixMillis(at);
  return out;
}

WallTime Unread::lastRead(std::string_view peer) const {
  std::lock_guard lock(mu_);
  auto it = read_.find(peer);
  return it == read_.end() ? WallTime{} : it->second;
}

std::uint64_t Unread::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::size_t countUnread(const Snapshot& snap, std::string_view peer, WallTime lastRead) {
  if (peer.empty()) return 0;
  return std::size_t(std::count_if(snap.messages.begin(), snap.messages.end(), [&](const auto& m) {
    return m.peer == peer && m.direction != kDirMe && m.when > lastRead;
  }));
}

}  // namespace zv::chat
