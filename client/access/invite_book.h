// The listener's invite book: invites issued by the owner, redeemable for 600 s from issue by
// the first device that presents the key (and again by that same device), listed until 24 h
// after issue. Kept in memory only. Keys and user ids are compared in constant time.
// Every method takes the book's own lock for its whole run and never calls out, so callers may
// hold the allowlist manager's lock around it (never the other way round).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/access/invite_code.h"
#include "core/base/clock.h"
#include "core/base/result.h"

namespace zv::access {

inline constexpr std::chrono::seconds kInviteRedeemable{600};
inline constexpr std::chrono::hours kInviteListed{24};

struct Invite {
  std::string key;   // base32 of the nonce, 16 lower-case characters
  std::string code;  // the app code; emptied when first redeemed, expired or barred
  WallTime issued{};
  WallTime expires{};
  std::chrono::seconds valid{0};              // access length from redemption; 0 or less: no end
  std::map<std::string, std::string> grants;  // one mode per capability
  std::string root;
  std::string write;
  std::string usedBy;
  WallTime usedAt{};
  bool barred = false;
  std::string kind;  // "app", "browser", "admin" or empty
};

struct Redemption {
  bool ok = false;
  std::chrono::seconds valid{0};
  std::map<std::string, std::string> grants;
  std::string root;
  std::string write;
  std::string reason;  // "invited", a refusal text, or empty for an unknown key
};

inline constexpr std::string_view kInviteBarredText =
    "the owner of that machine removed this device";
inline constexpr std::string_view kInviteExpiredText = "that invite has expired";
inline constexpr std::string_view kInviteUsedText =
    "that invite has already been used by another device";

class InviteBook {
 public:
  // Fills a nonce from the secure random source.
  using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

  InviteBook();
  explicit InviteBook(RandomSource random);  // an empty one means the secure source

  struct Issued {
    std::string code;
    Invite invite;
  };
  // requested: capability to mode; a mode other than "ask", "until" and "forever", or a
  // capability left out, gives "deny".
  Result<Issued> Issue(std::string_view circleToken, std::chrono::seconds valid,
                       const std::map<std::string, std::string>& requested, std::string_view kind,
                       std::string_view root, std::string_view write, WallTime now);
  Redemption Redeem(std::string_view key, std::string_view userId, WallTime now);
  bool Known(std::string_view key) const;
  std::vector<Invite> Outstanding(WallTime now);  // neither used nor expired, newest first
  std::vector<Invite> Recent(WallTime now);       // everything still listed, newest first
  int RevokeFor(std::string_view userId);         // invites newly barred
  bool Revoke(std::string_view key);              // deletes it

 private:
  void sweepLocked(WallTime now);
  Invite* findLocked(std::string_view key);

  const RandomSource random_;
  mutable std::mutex mu_;
  std::vector<Invite> live_;  // guarded by mu_; keys are unique
};

}  // namespace zv::access
