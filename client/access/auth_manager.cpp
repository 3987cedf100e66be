/*
 * Loads and saves the allowlist, files and looks up connection sessions, and passes invite calls
 * on to the invite book. The constructor reads the file into allow_, or sets damaged_ when the
 * file must be left alone; store() checks that flag before it writes a copy of allow_ back.
 * Look-ups take mu_, judge expiry by the manager's clock and hand out copies, while the helpers
 * ending in Locked return pointers into the maps and need mu_ held by the caller.
 */
#include "client/access/auth_manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/access/access_log.h"
#include "client/access/allowlist_file.h"
#include "client/access/allowlist_store.h"

namespace zv::access {

// The clock is kept by reference, so one passed in must outlive the manager. load() runs in the
// body because it needs path_, clock_ and log_ already set.
AuthManager::AuthManager(Options opts)
    : private_(opts.accessControl),
      path_(std::move(opts.path)),
      clock_(opts.clock ? *opts.clock : systemClock()),
      log_(std::move(opts.log)),
      invites_(std::move(opts.random)) {
  load();
}

void AuthManager::log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    detail::logLine(line);
  }
}

void AuthManager::load() {
  auto bytes = readAllowlistBytes(path_);
  if (!bytes) {
    if (bytes.error().kind == Errc::kNotFound) return;  // a first start: the next save makes it
    {
      // The lock is released before log(): a log hook that called back into the manager would
      // otherwise block on mu_, which is not recursive.
      std::lock_guard lock(mu_);
      damaged_ = true;
    }
    log(
        fmt::format("[auth] the allowlist {} cannot be read ({}); it is left as it is and no "
                    "change will be saved to it until the owner replaces it",
                    path_, bytes.error().text));
    return;
  }
  auto users = decodeAllowlist(*bytes);
  if (!users) {
    // Once the bytes are safely aside the list starts empty and saves as usual; without a
    // copy nothing is ever written over them.
    auto copy = keepDamagedCopy(path_, *bytes, clock_.now());
    if (!copy) {
      {
        std::lock_guard lock(mu_);
        damaged_ = true;
      }
      log(fmt::format(
          "[auth] the allowlist {} is damaged ({}) and a copy could not be kept ({}); it is left "
          "as it is and no change will be saved to it until the owner replaces it",
          path_, users.error().text, copy.error().text));
      return;
    }
    log(fmt::format(
        "[auth] the allowlist {} is damaged ({}); its bytes are kept at {}{} and this machine "
        "starts with an empty list",
        path_, users.error().text, copy->path, copy->made ? "" : " (kept there before)"));
    return;
  }
  std::lock_guard lock(mu_);
  // With the same user id twice in the list, the later entry wins. The key is read before the
  // entry is moved, as std::move is only a cast.
  for (auto& u : *users) allow_[u.userId] = std::move(u);
}

Status AuthManager::store() {
  // Taken before the snapshot: otherwise a thread could wait here with an old list and then write
  // it over a newer one. mu_ is let go before encoding and writing, so look-ups do not wait for
  // the disk.
  std::lock_guard saving(saveMu_);
  std::vector<AuthUser> snapshot;
  bool damaged = false;
  bool firstRefusal = false;
  {
    std::lock_guard lock(mu_);
    damaged = damaged_;
    if (damaged) {
      // Only the first refused save is logged; later ones still return the error, so that callers
      // can undo their change.
      firstRefusal = !damagedSaveLogged_;
      damagedSaveLogged_ = true;
    } else {
      snapshot.reserve(allow_.size());
      for (const auto& [id, u] : allow_) snapshot.push_back(u);
    }
  }
  if (damaged) {
    const std::string why = fmt::format(
        "not saving the allowlist: {} is damaged and is kept until the owner replaces it", path_);
    if (firstRefusal) log("[auth] " + why);
    return makeError(Errc::kFailed, why);
  }
  return writeAllowlistBytes(path_, encodeAllowlist(std::move(snapshot)),
                             [this](std::string_view line) { log(line); });
}

bool AuthManager::allowlistDamaged() const {
  std::lock_guard lock(mu_);
  return damaged_;
}

bool AuthManager::ReplaceDamagedAllowlist() {
  {
    std::lock_guard lock(mu_);
    if (!damaged_) return false;
    // Cleared before save(), since store() refuses to write while damaged_ is set.
    damaged_ = false;
    damagedSaveLogged_ = false;
  }
  log(fmt::format("[auth] the owner replaced the damaged allowlist {}", path_));
  save();
  return true;
}

bool AuthManager::enabled() const {
  std::lock_guard lock(mu_);
  return private_;
}

std::vector<AuthUser> AuthManager::AuthorizedUsers() const {
  std::lock_guard lock(mu_);
  std::vector<AuthUser> out;
  out.reserve(allow_.size());
  for (const auto& [id, u] : allow_) out.push_back(u);  // the map keeps byte order
  return out;
}

void AuthManager::SetAuthorizedHook(AuthorizedHook hook) {
  std::lock_guard lock(mu_);
  authorizedHook_ = std::move(hook);
}

// --- sessions and look-ups ---

void AuthManager::grantSession(std::string_view connPeer, std::string_view userId,
                               std::string_view label, WallTime until) {
  WallTime expiry = clock_.now() + kSessionLength;
  // An until that is already past is kept too, so the session is filed expired. Filing again for
  // the same connection replaces its old session, which is how a renewal extends it.
  if (until != WallTime{} && until < expiry) expiry = until;
  std::lock_guard lock(mu_);
  sessions_.insert_or_assign(std::string(connPeer),
                             AuthSession{std::string(userId), std::string(label), expiry});
}

const AuthUser* AuthManager::liveUserLocked(std::string_view userId) const {
  auto it = allow_.find(userId);
  if (it == allow_.end() || it->second.expired(nowUnix())) return nullptr;
  return &it->second;
}

const AuthSession* AuthManager::liveSessionLocked(std::string_view connPeer) const {
  auto it = sessions_.find(connPeer);
  // At the very instant of expiry the session still counts: filed at 0 s with no earlier end, it
  // lives through 900 s and is gone at 901 s.
  if (it == sessions_.end() || clock_.now() > it->second.expiry) return nullptr;
  return &it->second;
}

AuthGrant AuthManager::UserGrant(std::string_view userId, std::string_view capability) const {
  std::lock_guard lock(mu_);
  const AuthUser* u = liveUserLocked(userId);
  if (!u) return AuthGrant{std::string(kDeny), 0};
  return u->grantFor(capability);
}

std::string AuthManager::UserIDForConn(std::string_view connPeer) const {
  std::lock_guard lock(mu_);
  // An expired session identifies nobody: the connection is then only its own peer.
  if (const AuthSession* s = liveSessionLocked(connPeer)) return s->userId;
  return std::string(connPeer);
}

std::string AuthManager::LabelForConn(std::string_view connPeer) const {
  std::lock_guard lock(mu_);
  const AuthSession* s = liveSessionLocked(connPeer);
  if (!s) return {};
  return s->label.empty() ? shortId(s->userId) : s->label;
}

std::vector<std::string> AuthManager::ConnsForUser(std::string_view userId) const {
  std::vector<std::string> out;
  if (userId.empty()) return out;
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  for (const auto& [peer, s] : sessions_) {
    if (s.userId == userId && now < s.expiry) out.push_back(peer);
  }
  return out;
}

bool AuthManager::connAllowed(std::string_view connPeer) {
  std::lock_guard lock(mu_);
  if (!private_) return true;
  auto it = sessions_.find(connPeer);
  if (it != sessions_.end()) {
    // A live session is enough, even when its user is not in the allowlist. An expired one is
    // erased, and the connection's own peer id is then tried as a user id.
    if (!(clock_.now() > it->second.expiry)) return true;
    sessions_.erase(it);
  }
  auto u = allow_.find(connPeer);
  return u != allow_.end() && !u->second.expired(nowUnix());
}

// --- invites ---

Result<InviteBook::Issued> AuthManager::IssueInvite(
    std::string_view circleToken, std::chrono::seconds valid,
    const std::map<std::string, std::string>& grants, std::string_view kind, std::string_view root,
    std::string_view write) {
  // The book is handed the time of the manager's clock, so invites age by the same clock as
  // sessions and users.
  return invites_.Issue(circleToken, valid, grants, kind, root, write, clock_.now());
}

std::vector<Invite> AuthManager::OutstandingInvites() { return invites_.Outstanding(clock_.now()); }
std::vector<Invite> AuthManager::RecentInvites() { return invites_.Recent(clock_.now()); }
bool AuthManager::RevokeInvite(std::string_view key) { return invites_.Revoke(key); }
bool AuthManager::KnownInvite(std::string_view key) const { return invites_.Known(key); }

}  // namespace zv::access
