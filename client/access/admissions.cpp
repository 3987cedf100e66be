// Admissions and grant changes of AuthManager: who comes in, with what, and who goes.
#include <fmt/format.h>

#include "client/access/auth_manager.h"
#include "client/access/time_labels.h"
#include "core/text/space.h"

namespace zv::access {

namespace {

// The owner's fields of `owner` with the bookkeeping (visits, sightings, where it came from)
// of `live`, which changes without the owner and is never undone.
AuthUser withBookkeepingOf(AuthUser owner, const AuthUser& live) {
  // keepOrUndo compares and restores entries through this function. A new field that changes
  // without the owner has to be copied here as well, or a visit during a failed save would look
  // like another change and block the undo.
  owner.via = live.via;
  owner.viaSeen = live.viaSeen;
  owner.kind = live.kind;
  owner.lastIp = live.lastIp;
  owner.lastSeen = live.lastSeen;
  owner.visits = live.visits;
  return owner;
}

}  // namespace

// The caller holds mu_, and uses the returned reference only while it does. An entry already
// listed keeps its added stamp, grants and flags, while label and end are overwritten. An expires
// of 0 means no end.
AuthUser& AuthManager::addLocked(std::string_view userId, std::string_view label,
                                 std::int64_t expires) {
  auto [it, fresh] = allow_.try_emplace(std::string(userId));
  AuthUser& u = it->second;
  if (fresh) u.userId = userId;
  if (u.added.empty()) u.added = nowStampAuth(clock_.now());
  u.label = label;
  u.expires = expires;
  return u;
}

// Replaces the whole grant map, with mu_ held by the caller. A capability the invite doesn't name
// is written as kDeny, so an invite for one capability leaves all the others refused instead of
// unset. Names outside kAllCapabilities are dropped, and a user who isn't listed is left alone.
void AuthManager::applyInviteGrantsLocked(const std::string& userId,
                                          const std::map<std::string, std::string>& grants,
                                          std::string_view root, std::string_view write,
                                          std::int64_t now) {
  auto it = allow_.find(userId);
  if (it == allow_.end()) return;
  AuthUser::GrantMap fresh;
  for (auto cap : kAllCapabilities) {
    auto g = grants.find(std::string(cap));
    fresh.emplace(cap, newGrant(g == grants.end() ? kDeny : std::string_view(g->second), now));
  }
  it->second.grants = std::move(fresh);
  it->second.scope = FileScope{std::string(text::trimAsciiSpace(root)), normalizeWriteMode(write)};
}

// Tries a live allowlist entry first, then the code, and last the question to the owner. An end of
// WallTime{} means no end. The lock is a unique_lock because it has to be released before the hook
// and save() run.
Admission AuthManager::authorizeUserUntil(std::string_view userId, std::string_view label,
                                          std::string_view code, bool mayAsk) {
  std::unique_lock lock(mu_);
  auto now = clock_.now();
  if (auto it = allow_.find(userId); it != allow_.end()) {
    if (!it->second.expired(unixSeconds(now))) {
      WallTime end = it->second.expires ? fromUnixSeconds(it->second.expires) : WallTime{};
      // The hook is copied under the lock and called after it is released, so it can call back
      // into the manager without waiting on mu_.
      AuthorizedHook hook = authorizedHook_;
      lock.unlock();
      if (hook) hook(std::string(userId), end);
      return {true, "allowlisted", end};
    }
    // An expired entry goes; a new admission starts from nothing.
    allow_.erase(it);
  }

  if (!code.empty()) {
    // Checked before Redeem, so during a block even a right code is neither tried nor used up.
    if (auto b = guard_.blocked(now); b.blocked) {
      return {false, "too many wrong codes here; try again in " + waitLabel(b.left), {}};
    }
    Redemption r = invites_.Redeem(code, userId, now);
    // A reason means that the code was recognised but can't be used, which ends the attempt here.
    // An empty reason means an unknown code, which counts as a failure too but goes on to the
    // question below.
    if (!r.ok && !r.reason.empty()) {
      lock.unlock();
      guard_.fail(now);
      return {false, r.reason, {}};
    }
    if (!r.ok) {
      guard_.fail(now);  // an unknown code: the owner may still be asked
    } else {
      // A validity of 0 gives WallTime{}, stored as expires 0, which the allowlist branch above
      // turns back into WallTime{}. A validity of 3600 s ends one hour from now.
      WallTime end = r.valid > std::chrono::seconds(0) ? now + r.valid : WallTime{};
      std::string id(userId);
      addLocked(id, label, end == WallTime{} ? 0 : unixSeconds(end));
      applyInviteGrantsLocked(id, r.grants, r.root, r.write, unixSeconds(now));
      AuthorizedHook hook = authorizedHook_;
      lock.unlock();
      guard_.succeed();
      save();
      if (hook) hook(id, end);
      return {true, "invited", end};
    }
  }

  lock.unlock();
  if (!mayAsk) return {false, "denied", {}};
  // This is still a refusal; the reason kAskOwner tells the caller that the owner may decide, with
  // admitApproved taking the answer.
  return {false, std::string(kAskOwner), {}};
}

// The approval counts only once it is on disk. The entry is added under the lock, store() runs
// without it, and the stored callback, if set, gets the result in either case. A refusal changes
// nothing and doesn't call it.
Admission AuthManager::admitApproved(std::string_view userId, std::string_view label,
                                     const Approval& a) {
  if (!a.approved) return {false, "denied", {}};
  {
    std::lock_guard lock(mu_);
    addLocked(userId, label, a.until == WallTime{} ? 0 : unixSeconds(a.until));
  }
  auto stored = store();
  if (!stored) {
    // Not on disk: undo it, so that the owner is told and nothing lives only in memory.
    {
      std::lock_guard relock(mu_);
      allow_.erase(std::string(userId));
    }
    log(fmt::format("[auth] the approval of {} was not kept: {}", shortId(userId),
                    stored.error().text));
    if (a.stored) a.stored(stored);
    return {false, "this machine could not save the approval; ask again later", {}};
  }
  if (a.stored) a.stored(stored);
  return {true, "approved", a.until};
}

// Gives full access without an end: each capability is granted forever and the file scope is
// removed. The old grants are cleared first, so earlier refusals or time limits don't outlast the
// enrolment.
void AuthManager::enrolAccountDevice(std::string_view userId, std::string_view label) {
  {
    std::lock_guard lock(mu_);
    AuthUser& u = addLocked(userId, label, 0);
    u.grants.clear();
    for (auto cap : kAllCapabilities) u.grants.emplace(cap, AuthGrant{std::string(kForever), 0});
    u.scope.reset();
  }
  save();
}

// Returns true if the capability is already allowed or its new grant reached the disk. A user who
// isn't listed is added without an end. A stored kDeny stops a request by the peer, but not one
// made by another kind of requester, which replaces it with a lasting grant.
bool AuthManager::EnsureCapability(std::string_view userId, std::string_view label,
                                   std::string_view capability, Requester by) {
  if (userId.empty()) return false;
  bool refused = false;
  std::optional<AuthUser> before;  // empty: listed here
  AuthUser after;
  {
    std::lock_guard lock(mu_);
    auto now = nowUnix();
    auto it = allow_.find(userId);
    // Copied before anything changes; an empty value later tells keepOrUndo to erase the new entry
    // instead of restoring an old one.
    if (it != allow_.end()) before = it->second;
    AuthUser& u = it != allow_.end() ? it->second : addLocked(userId, label, 0);
    if (auto g = u.grants.find(capability); g != u.grants.end()) {
      if (g->second.decide(now).allowed) return true;
      // A grant that no longer allows access but isn't kDeny is no refusal, so it is replaced
      // below.
      refused = by == Requester::kPeer && normalizeGrantMode(g->second.mode) == kDeny;
    }
    if (!refused) {
      u.grants.insert_or_assign(std::string(capability), newGrant(kForever, now));
      if (u.label.empty() && !label.empty()) u.label = label;
    }
    after = u;
  }
  if (refused) {
    log(
        fmt::format("[auth] {} asked for {}, which this machine's owner refused; keeping the "
                    "refusal",
                    shortId(userId), capability));
    return false;
  }
  return keepOrUndo(userId, std::move(before), after, fmt::format("the {} grant", capability)).ok();
}

// Shared path for edits of a listed user: copy, change, copy again, then store. The change runs
// with mu_ held, so it should touch only the entry it is given. An unknown user gets kNotFound and
// nothing is written.
Status AuthManager::changeUser(std::string_view userId, std::string_view what,
                               const std::function<void(AuthUser&)>& change) {
  AuthUser before, after;
  {
    std::lock_guard lock(mu_);
    auto it = allow_.find(userId);
    if (it == allow_.end()) return makeError(Errc::kNotFound, "no such user on the allowlist");
    before = it->second;
    change(it->second);
    after = it->second;
  }
  return keepOrUndo(userId, std::move(before), after, what);
}

// Called without mu_ after the change is already in memory. If the store fails, the entry goes
// back to before, or is erased when before is empty, and the caller gets the error.
Status AuthManager::keepOrUndo(std::string_view userId, std::optional<AuthUser> before,
                               const AuthUser& after, std::string_view what) {
  auto stored = store();
  if (stored) return stored;
  {
    std::lock_guard lock(mu_);
    // Looked up again because the lock was free during the store: an entry removed meanwhile isn't
    // brought back, and one whose grant was changed again no longer equals after and stays as it
    // is.
    auto it = allow_.find(userId);
    // Visits and sightings go on meanwhile and stay; any other change made since is left alone.
    if (it != allow_.end() && it->second == withBookkeepingOf(after, it->second)) {
      if (before) {
        it->second = withBookkeepingOf(std::move(*before), it->second);
      } else {
        allow_.erase(it);
      }
    }
  }
  log(fmt::format("[auth] {} for {} was not kept: {}", what, shortId(userId), stored.error().text));
  return stored;
}

Status AuthManager::SetUserGrant(std::string_view userId, std::string_view capability,
                                 std::string_view mode) {
  const AuthGrant fresh = newGrant(mode, nowUnix());
  return changeUser(userId, fmt::format("the {} grant", capability), [&](AuthUser& u) {
    // The grants that grantsOf() reports are written out in full before one is replaced, so
    // setting one capability keeps the others. They are collected in a separate map because
    // u.grants is only replaced at the end.
    AuthUser::GrantMap all;
    for (auto& [cap, g] : u.grantsOf()) all.emplace(cap, g);
    all.insert_or_assign(std::string(capability), fresh);
    u.grants = std::move(all);
  });
}

// Takes Unix seconds, with 0 for no end. A time already past is stored as given, and
// authorizeUserUntil drops the entry at the user's next attempt.
Status AuthManager::SetUserExpiry(std::string_view userId, std::int64_t expires) {
  return changeUser(userId, "the access end", [&](AuthUser& u) { u.expires = expires; });
}

// Ends the sessions and bars the invites even if the user isn't listed; kNotFound is reported only
// after that. A failed store brings back the allowlist entry, but not the sessions or invites.
Status AuthManager::RevokeUser(std::string_view userId) {
  std::optional<AuthUser> before;
  {
    std::lock_guard lock(mu_);
    if (auto it = allow_.find(userId); it != allow_.end()) {
      before = std::move(it->second);
      allow_.erase(it);
    }
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.userId == userId; });
  }
  int barred = invites_.RevokeFor(userId);
  if (barred > 0) {
    log(fmt::format("[auth] barred {} invite(s) {} came in on, so removing it holds", barred,
                    shortId(userId)));
  }
  if (!before) return makeError(Errc::kNotFound, "no such user on the allowlist");
  auto stored = store();
  if (!stored) {
    // Still in the file, so still listed: the owner is told and can try again.
    {
      std::lock_guard lock(mu_);
      // try_emplace leaves alone an entry that was added for the same user while the store ran.
      allow_.try_emplace(std::string(userId), std::move(*before));
    }
    log(fmt::format("[auth] removing {} was not kept: {}", shortId(userId), stored.error().text));
  }
  return stored;
}

void AuthManager::MarkVia(std::string_view userId, std::string_view via) {
  if (userId.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto it = allow_.find(userId);
    if (it == allow_.end()) return;
    auto now = nowUnix();
    AuthUser& u = it->second;
    // The same source is written at most about once an hour, which spares the disk on frequent
    // sightings. With viaSeen at 1000, a call at 4600 is skipped and one at 4601 is saved; a
    // different source is saved at once.
    if (u.via == via && now - u.viaSeen <= 3600) return;
    u.via = via;
    u.viaSeen = now;
  }
  save();
}

// Only reports users, removing none. With now at 100000 and maxAge 86400 the cutoff is 13600: a
// user last seen at 13599 is returned, one at 13600 isn't. A viaSeen of 0 means no sighting and is
// passed over.
std::set<std::string> AuthManager::LeftGrantingSource(std::string_view via,
                                                      std::chrono::seconds maxAge) const {
  std::set<std::string> out;
  if (via.empty()) return out;
  std::lock_guard lock(mu_);
  auto cutoff = nowUnix() - maxAge.count();
  for (const auto& [id, u] : allow_) {
    if (u.via == via && u.viaSeen > 0 && u.viaSeen < cutoff) out.insert(id);
  }
  return out;
}

std::pair<int, int> AuthManager::SettleGrantedVia(std::string_view via,
                                                  const std::set<std::string>& keep) {
  // An empty source would match the entries that came from no source at all, and remove those not
  // in keep.
  if (via.empty()) return {0, 0};
  int kept = 0, removed = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = allow_.begin(); it != allow_.end();) {
      if (it->second.via != via) {
        ++it;
      } else if (keep.count(it->first)) {
        // Without its source the entry stands on its own, and a later RevokeGrantedVia for that
        // source no longer removes it.
        it->second.via.clear();
        ++kept;
        ++it;
      } else {
        it = allow_.erase(it);
        ++removed;
      }
    }
  }
  if (kept + removed > 0) save();
  return {kept, removed};
}

// Removes the entries whose current source is via and returns how many. Users settled earlier have
// an empty source, which the check for an empty via protects. The file is written only if
// something went.
int AuthManager::RevokeGrantedVia(std::string_view via) {
  if (via.empty()) return 0;
  std::size_t removed = 0;
  {
    std::lock_guard lock(mu_);
    removed = std::erase_if(allow_, [&](const auto& kv) { return kv.second.via == via; });
  }
  if (removed > 0) save();
  return int(removed);
}

// Goes through changeUser, so a flag that can't be stored is undone like a grant. The lambdas
// passed in capture nothing, which lets them convert to plain function pointers.
Status AuthManager::setFlag(std::string_view userId, bool on, void (*apply)(AuthUser&, bool)) {
  return changeUser(userId, "a permission", [&](AuthUser& u) { apply(u, on); });
}

// No live entry reads as false, so a user who isn't listed has none of these permissions.
bool AuthManager::readFlag(std::string_view userId, bool (*read)(const AuthUser&)) const {
  std::lock_guard lock(mu_);
  const AuthUser* u = liveUserLocked(userId);
  return u && read(*u);
}

Status AuthManager::SetUserControl(std::string_view id, bool on) {
  return setFlag(id, on, [](AuthUser& u, bool v) { u.control = v; });
}
Status AuthManager::SetUserProxy(std::string_view id, bool on) {
  return setFlag(id, on, [](AuthUser& u, bool v) { u.proxy = v; });
}
Status AuthManager::SetUserShell(std::string_view id, bool on) {
  return setFlag(id, on, [](AuthUser& u, bool v) { u.shell = v; });
}
Status AuthManager::SetUserFiles(std::string_view id, bool on) {
  return setFlag(id, on, [](AuthUser& u, bool v) { u.files = v; });
}
Status AuthManager::SetUserDesktop(std::string_view id, bool on) {
  return setFlag(id, on, [](AuthUser& u, bool v) { u.desktop = v; });
}
bool AuthManager::UserControlAllowed(std::string_view id) const {
  return readFlag(id, [](const AuthUser& u) { return u.control; });
}
bool AuthManager::UserProxyAllowed(std::string_view id) const {
  return readFlag(id, [](const AuthUser& u) { return u.proxy; });
}
bool AuthManager::UserShellAllowed(std::string_view id) const {
  return readFlag(id, [](const AuthUser& u) { return u.shell; });
}
// Files and desktop are answered by methods of AuthUser, while control, proxy and shell read the
// plain flag; a change to those rules belongs in AuthUser.
bool AuthManager::UserFilesAllowed(std::string_view id) const {
  return readFlag(id, [](const AuthUser& u) { return u.FilesAllowed(); });
}
bool AuthManager::UserDesktopAllowed(std::string_view id) const {
  return readFlag(id, [](const AuthUser& u) { return u.DesktopAllowed(); });
}

}  // namespace zv::access
