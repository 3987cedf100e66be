// Seen and visit bookkeeping and per-user file scopes of AuthManager.
#include "client/access/auth_manager.h"
#include "core/text/space.h"

namespace zv::access {

namespace {
// NoteSeen writes the file at most this often per user; memory is always current.
constexpr std::int64_t kSeenSaveEvery = 60;
}  // namespace

// Counts a visit and saves on every call for a known user; unknown or empty ids change nothing.
void AuthManager::NoteVisit(std::string_view userId, std::string_view kind, std::string_view ip) {
  if (userId.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto it = allow_.find(userId);
    if (it == allow_.end()) return;
    AuthUser& u = it->second;
    ++u.visits;
    u.lastSeen = nowUnix();
    // An empty ip or kind keeps the value from an earlier visit.
    if (!ip.empty()) u.lastIp = ip;
    if (!kind.empty()) u.kind = kind;
  }
  // The block above has ended, so this method no longer holds mu_ when save() starts.
  save();
}

void AuthManager::NoteSeen(std::string_view userId, std::string_view ip) {
  if (userId.empty()) return;
  bool due = false;
  {
    std::lock_guard lock(mu_);
    auto it = allow_.find(userId);
    if (it == allow_.end()) return;
    AuthUser& u = it->second;
    auto now = nowUnix();
    // Must be computed before lastSeen is overwritten: previous 1000 and now 1060 gives 60 and a
    // save, now 1059 does not.
    due = now - u.lastSeen >= kSeenSaveEvery;
    u.lastSeen = now;
    if (!ip.empty()) u.lastIp = ip;
  }
  if (due) save();
}

FileScope AuthManager::UserFileScope(std::string_view userId) const {
  std::lock_guard lock(mu_);
  const AuthUser* u = liveUserLocked(userId);
  // With no live user the answer is an empty root with kWriteRead.
  if (!u) return FileScope{"", std::string(kWriteRead)};
  return u->fileScopeOf();
}

Status AuthManager::SetUserFileScope(std::string_view userId, std::string_view root,
                                     std::string_view write) {
  // Built before changeUser, so the callback only copies a finished value.
  FileScope scope{std::string(text::trimAsciiSpace(root)), normalizeWriteMode(write)};
  return changeUser(userId, "the file scope", [&](AuthUser& u) { u.scope = scope; });
}

}  // namespace zv::access
