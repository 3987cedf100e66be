// The allowlist manager: one per listener process. It holds the allowlist (loaded once from
// "authorized-users.json", written whole after every change), the authorisation sessions that
// map a connection's remote peer to the user proven on it, the invite book, the wrong-code guard
// and the hook the owner's approval queue installs (told of every admission).
//
// Threads: any thread may call any method. One mutex guards the allowlist, the sessions and the
// hooks; the invite book and the guard have their own locks and are only ever taken inside it.
// The hook is called, invites barred and the file written only after that mutex is released.
// Saves are serialised and each writes a snapshot taken after the previous save finished, so an
// older snapshot never lands after a newer one.
//
// A file that cannot be decoded is copied aside ("<file>.damaged-<unix seconds>", once per set
// of bytes) and the manager goes on with an empty list that saves as usual. A file that cannot
// be read, or whose copy cannot be kept, is never replaced: the manager starts empty, logs the
// problem and writes nothing until the owner calls ReplaceDamagedAllowlist().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/access/auth_user.h"
#include "client/access/code_guard.h"
#include "client/access/invite_book.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/logger.h"

namespace zv::access {

struct AuthSession {
  std::string userId;
  std::string label;
  WallTime expiry{};
};

// A session lasts at most this long; the handshake renews it.
inline constexpr std::chrono::seconds kSessionLength{900};

// The owner's answer to a device that asked to be let in.
struct Approval {
  bool approved = false;
  WallTime until{};  // the zero time: no end
  // Told, after an approval, whether the admission reached the allowlist file. When it did
  // not, the admission is undone and the asker refused, so that nothing is kept in memory
  // that a restart would lose. May be empty.
  std::function<void(const Status&)> stored;
};
// Told of every successful admission; until is the zero time when it has no end.
using AuthorizedHook = std::function<void(const std::string& userId, WallTime until)>;

// The reason of an admission that only the owner can give now (authorizeUserUntil with
// mayAsk): the caller asks the owner and hands the answer to admitApproved.
inline constexpr std::string_view kAskOwner = "ask the owner";

struct Admission {
  bool ok = false;
  // "allowlisted", "invited", "approved", "denied", kAskOwner or a refusal text
  std::string reason;
  WallTime until{};  // the zero time: no end
};

// Who asks EnsureCapability for a grant. A peer's own action (a contact code, a knock, an own
// machine's periodic check) never lifts a "deny" the owner stored; the owner's actions may.
enum class Requester { kOwner, kPeer };

class AuthManager {
 public:
  struct Options {
    bool accessControl = true;        // always on in this program
    std::string path;                 // the allowlist file
    Clock* clock = nullptr;           // systemClock() when null
    LogHook log;                      // the process log when empty
    InviteBook::RandomSource random;  // the secure random source when empty
  };
  explicit AuthManager(Options opts);

  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  bool enabled() const;
  const std::string& path() const { return path_; }
  WallTime now() const { return clock_.now(); }

  // Every entry, expired ones included, sorted by user id.
  std::vector<AuthUser> AuthorizedUsers() const;
  void SetAuthorizedHook(AuthorizedHook hook);

  // The damaged-file state. ReplaceDamagedAllowlist is the owner's decision to let the current
  // list overwrite the damaged file; it saves at once. False when nothing was damaged.
  bool allowlistDamaged() const;
  bool ReplaceDamagedAllowlist();

  // --- sessions and look-ups ---
  // Files the session of a connection: it ends after 900 s, or at until when that is earlier
  // (the zero time means no limit of its own).
  void grantSession(std::string_view connPeer, std::string_view userId, std::string_view label,
                    WallTime until);
  // ("deny", 0) for a user not listed or expired; a name outside the seven gives an empty mode.
  AuthGrant UserGrant(std::string_view userId, std::string_view capability) const;
  // The user of the connection's unexpired session, else the connection peer itself.
  std::string UserIDForConn(std::string_view connPeer) const;
  // The unexpired session's label (or the short form of its user), else "".
  std::string LabelForConn(std::string_view connPeer) const;
  std::vector<std::string> ConnsForUser(std::string_view userId) const;
  // Whether the connection may be served at all; drops an expired session it meets.
  bool connAllowed(std::string_view connPeer);

  // --- file scopes ---
  FileScope UserFileScope(std::string_view userId) const;
  Status SetUserFileScope(std::string_view userId, std::string_view root, std::string_view write);

  // --- seen and visits ---
  void NoteVisit(std::string_view userId, std::string_view kind, std::string_view ip);
  void NoteSeen(std::string_view userId, std::string_view ip);

  // --- admissions and grant changes ---
  // A listed user, then an invite; otherwise kAskOwner when mayAsk (the owner can be asked
  // and the device wants that), else "denied". Never waits.
  Admission authorizeUserUntil(std::string_view userId, std::string_view label,
                               std::string_view code, bool mayAsk);
  // After the owner answered a kAskOwner admission: an approval adds the user ("approved").
  Admission admitApproved(std::string_view userId, std::string_view label, const Approval& a);
  void enrolAccountDevice(std::string_view userId, std::string_view label);
  // True when the capability is in force for the user afterwards (a grant that could not be
  // saved is undone, so false then).
  bool EnsureCapability(std::string_view userId, std::string_view label,
                        std::string_view capability, Requester by);

  // The owner's changes to one listed user. Each is in force only once the allowlist file
  // holds it: kNotFound when the user is not listed, the save's error when the file could not
  // be written (the change is then undone in memory too, so a restart loses nothing the owner
  // was told of).
  Status SetUserGrant(std::string_view userId, std::string_view capability, std::string_view mode);
  Status SetUserExpiry(std::string_view userId, std::int64_t expires);
  // Ends the user's sessions and bars the invites it came in on, saved or not.
  Status RevokeUser(std::string_view userId);
  void MarkVia(std::string_view userId, std::string_view via);
  std::set<std::string> LeftGrantingSource(std::string_view via, std::chrono::seconds maxAge) const;
  std::pair<int, int> SettleGrantedVia(std::string_view via, const std::set<std::string>& keep);
  int RevokeGrantedVia(std::string_view via);

  Status SetUserControl(std::string_view userId, bool on);
  Status SetUserProxy(std::string_view userId, bool on);
  Status SetUserShell(std::string_view userId, bool on);
  Status SetUserFiles(std::string_view userId, bool on);
  Status SetUserDesktop(std::string_view userId, bool on);
  bool UserControlAllowed(std::string_view userId) const;
  bool UserProxyAllowed(std::string_view userId) const;
  bool UserShellAllowed(std::string_view userId) const;
  bool UserFilesAllowed(std::string_view userId) const;
  bool UserDesktopAllowed(std::string_view userId) const;

  // --- invites ---
  Result<InviteBook::Issued> IssueInvite(std::string_view circleToken, std::chrono::seconds valid,
                                         const std::map<std::string, std::string>& grants,
                                         std::string_view kind, std::string_view root,
                                         std::string_view write);
  std::vector<Invite> OutstandingInvites();
  std::vector<Invite> RecentInvites();
  bool RevokeInvite(std::string_view key);
  bool KnownInvite(std::string_view key) const;

  // Writes the allowlist file from a snapshot. Every change calls it after releasing the lock.
  // store() also says whether the change reached the file: an error when the write failed or
  // the damaged file is being kept. Approvals and the owner's changes are then undone;
  // bookkeeping (visits, sightings, where a user came from) lives in memory until a restart.
  Status store();
  void save() { (void)store(); }

 private:
  using UserMap = std::map<std::string, AuthUser, std::less<>>;

  void load();
  void log(std::string_view line) const;
  std::int64_t nowUnix() const { return unixSeconds(clock_.now()); }
  AuthUser& addLocked(std::string_view userId, std::string_view label, std::int64_t expires);
  void applyInviteGrantsLocked(const std::string& userId,
                               const std::map<std::string, std::string>& grants,
                               std::string_view root, std::string_view write, std::int64_t now);
  const AuthUser* liveUserLocked(std::string_view userId) const;  // listed and not expired
  const AuthSession* liveSessionLocked(std::string_view connPeer) const;
  // Changes a listed user's entry and saves; when the save fails the entry is set back to
  // what it was (unless something else changed it meanwhile). `what` names the change in the log.
  Status changeUser(std::string_view userId, std::string_view what,
                    const std::function<void(AuthUser&)>& change);
  // Saves a change already made in memory; when the save fails the entry goes back to
  // `before` (removed when that is empty) unless something else changed it meanwhile.
  Status keepOrUndo(std::string_view userId, std::optional<AuthUser> before, const AuthUser& after,
                    std::string_view what);
  Status setFlag(std::string_view userId, bool on, void (*apply)(AuthUser&, bool));
  bool readFlag(std::string_view userId, bool (*read)(const AuthUser&)) const;

  // Constant after construction.
  const bool private_;
  const std::string path_;
  Clock& clock_;
  const LogHook log_;

  mutable std::mutex mu_;
  UserMap allow_;                                             // guarded by mu_
  std::map<std::string, AuthSession, std::less<>> sessions_;  // guarded by mu_
  AuthorizedHook authorizedHook_;                             // guarded by mu_
  bool damaged_ = false;                                      // guarded by mu_
  bool damagedSaveLogged_ = false;                            // guarded by mu_

  std::mutex saveMu_;  // held across snapshot and write; taken before mu_, never inside it

  // Own locks; taken inside mu_ only.
  InviteBook invites_;
  CodeGuard guard_;
};

}  // namespace zv::access
