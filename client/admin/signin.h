// The management sign-in without HTTP: the configured password (held only as an argon2id
// record, never in clear), the in-memory sessions of 12 hours, and the per-address throttle
// (ten wrong passwords in a row lock the address for 60 s). The API's sign-in routes and gate
// (client/api) read these.
//
//   auto signin = admin::SignIn::fromConfig(cfg, clock);  // the entry; wipes cfg.Pass
//   signin->AcceptsPassword("candidate");                 // argon2id, a few at a time
//
// Each class guards its own state with its own mutex, held for map work only (never across a
// password check). Any thread may call any method.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/admin/config.h"
#include "client/admin/secret.h"
#include "core/base/clock.h"
#include "core/base/result.h"

namespace zv::admin {

inline constexpr std::chrono::seconds kSessionLifetime{12 * 3600};
inline constexpr int kFailsBeforeLock = 10;
inline constexpr std::chrono::seconds kLockFor{60};
inline constexpr std::size_t kThrottleSweepAt = 1024;
inline constexpr std::chrono::seconds kThrottleForgetAfter{15 * 60};

class Sessions {
 public:
  // 32 random bytes in unpadded URL-safe base64, valid for 12 hours; expired sessions are
  // dropped on the way.
  Result<std::string> Issue(WallTime now);
  // A known, unexpired token (an expired one is forgotten). Use does not extend a session.
  bool Valid(std::string_view token, WallTime now);
  void Drop(std::string_view token);

 private:
  std::mutex mu_;
  std::map<std::string, WallTime, std::less<>> expiry_;  // guarded by mu_
};

class Throttle {
 public:
  // The time left of the address's lock, when it is locked.
  std::optional<std::chrono::nanoseconds> LockedFor(const std::string& addr, WallTime now);
  // Counts a wrong password; returns the count so far, this one included (10 at the failure
  // that locks, after which the count starts again).
  int Fail(const std::string& addr, WallTime now);
  void Succeed(const std::string& addr);
  std::size_t size();

 private:
  struct Fails {
    int n = 0;
    WallTime until{};
    WallTime last{};
  };
  std::mutex mu_;
  std::map<std::string, Fails> fails_;  // guarded by mu_
};

class SignIn {
 public:
  // No password: the sign-in is open and every check lets the caller through.
  explicit SignIn(Clock& clock, std::optional<Secret> password = std::nullopt)
      : clock_(clock), password_(std::move(password)) {}
  // Hashes the validated configuration's password and wipes its clear text.
  static Result<std::unique_ptr<SignIn>> fromConfig(Config& cfg, Clock& clock);

  bool Locked() const { return password_.has_value(); }
  // False for an empty candidate or without a password.
  bool AcceptsPassword(std::string_view candidate) const;

  Sessions& sessions() { return sessions_; }
  Throttle& throttle() { return throttle_; }
  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
  const std::optional<Secret> password_;
  Sessions sessions_;
  Throttle throttle_;
};

}  // namespace zv::admin
