// The dialer's side of the authorisation handshake, the parts that need no network: which
// protocols may be opened without proving first, how an unsupported negotiation is recognised,
// the cache of outcomes per path and listener, and how a listener's answer becomes the error
// the caller sees. The stream work itself lives in client/authnet.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/access/auth_records.h"
#include "core/base/clock.h"
#include "core/base/result.h"

namespace zv::access {

struct AuthExemption {
  std::string_view protocol;
  std::string_view reason;
};
// The protocols opened without a handshake before them, each with why.
extern const std::array<AuthExemption, 13> kAuthExemptions;
bool authExempt(std::string_view protocol);

// Whether a failed stream open means the listener does not speak the protocol at all.
bool isProtocolUnsupported(const Error& err);

// A success counts this long; it is shorter than the listener's 900 s session, so a busy
// dialer proves itself again before the listener forgets it.
inline constexpr std::chrono::seconds kAuthedFor{720};
inline constexpr std::chrono::seconds kRefusedFor{60};

std::string authCacheKey(std::string_view pathName, std::string_view listenerPeer);

// Outcomes per cache key. Entries that ran out are not honoured and are replaced by the next
// outcome; nothing is swept. Any thread may call it (one lock over both maps).
class AuthCache {
 public:
  explicit AuthCache(Clock& clock) : clock_(clock) {}

  // Ok for a success that still counts, the stored error for a refusal that still counts,
  // nullopt when a handshake is needed.
  std::optional<Status> lookup(const std::string& key) const;
  bool authed(const std::string& key) const;
  void cacheAuthed(const std::string& key);
  Error cacheRefused(const std::string& key, Error err);
  // "authed until <local RFC 3339>", "refused: <text>" or "no session".
  std::string note(const std::string& key) const;

 private:
  struct Refusal {
    WallTime until;
    Error err;
  };
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, WallTime> authed_;  // guarded by mu_
  std::map<std::string, Refusal> refused_;  // guarded by mu_
};

// What the dialer does with a listener's answer.
struct DialerVerdict {
  bool ok = false;
  Error err;                   // the caller's error when refused
  std::string event;           // "ok", "denied" or "emailed"
  std::string eventDetail;     // the listener's err for "denied" and "emailed"
  bool dropEnrolCode = false;  // the invite was redeemed or is spent
  std::string dropReason;
  bool removed = false;  // the listener's owner removed this device
};
DialerVerdict interpretAuthResult(const AuthResult& r, std::string_view label);

}  // namespace zv::access
