/*
 * Issues and checks session tokens, counts wrong passwords per address, and compares a candidate
 * with the configured password's record. The three parts do not call each other: a caller asks the
 * throttle first, then the password, then reports the outcome to the throttle and issues a
 * session. Times are passed in, so expiry and locks follow the caller's clock.
 */
#include "client/admin/signin.h"

#include <sodium.h>

#include <memory>

namespace zv::admin {

Result<std::string> Sessions::Issue(WallTime now) {
  if (sodium_init() < 0) return makeError(Errc::kIo, "the random source is not available");
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length includes the terminating NUL: 44 for 32 bytes, cut back to 43 two lines
  // below.
  std::string token(sodium_base64_encoded_len(sizeof raw, variant), '\0');
  sodium_bin2base64(token.data(), token.size(), raw, sizeof raw, variant);
  token.resize(std::char_traits<char>::length(token.c_str()));
  std::lock_guard lk(mu_);
  // Tokens that are never presented again leave the map here; Valid removes just the one it is
  // asked about.
  std::erase_if(expiry_, [&](const auto& e) { return e.second < now; });
  expiry_[token] = now + kSessionLifetime;
  return token;
}

bool Sessions::Valid(std::string_view token, WallTime now) {
  if (token.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = expiry_.find(token);
  if (it == expiry_.end()) return false;
  // The comparison is strict, so a token still counts at the exact instant of its expiry.
  if (it->second < now) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

void Sessions::Drop(std::string_view token) {
  std::lock_guard lk(mu_);
  if (auto it = expiry_.find(token); it != expiry_.end()) expiry_.erase(it);
}

std::optional<std::chrono::nanoseconds> Throttle::LockedFor(const std::string& addr,
                                                            WallTime now) {
  std::lock_guard lk(mu_);
  auto it = fails_.find(addr);
  if (it == fails_.end() || !(it->second.until > now)) return std::nullopt;
  return it->second.until - now;
}

int Throttle::Fail(const std::string& addr, WallTime now) {
  std::lock_guard lk(mu_);
  // Below 1,024 records nothing is forgotten by age. From there on, a record goes when its last
  // failure is over 15 minutes old and no lock is running.
  if (fails_.size() >= kThrottleSweepAt) {
    std::erase_if(fails_, [&](const auto& e) {
      return now - e.second.last > kThrottleForgetAfter && !(e.second.until > now);
    });
  }
  Fails& f = fails_[addr];
  ++f.n;
  f.last = now;
  // Saved before the reset below, so the tenth failure returns 10 although n is already back at 0.
  const int count = f.n;
  if (f.n >= kFailsBeforeLock) {
    f.until = now + kLockFor;
    f.n = 0;
  }
  return count;
}

void Throttle::Succeed(const std::string& addr) {
  std::lock_guard lk(mu_);
  fails_.erase(addr);
}

std::size_t Throttle::size() {
  std::lock_guard lk(mu_);
  return fails_.size();
}

Result<std::unique_ptr<SignIn>> SignIn::fromConfig(Config& cfg, Clock& clock) {
  if (cfg.Pass.empty()) return std::make_unique<SignIn>(clock);
  auto rec = hashPassword(cfg.Pass, clock.now());
  // Wiped before the result is looked at, so a failed hash leaves no clear text either; clear()
  // alone need not overwrite the bytes.
  sodium_memzero(cfg.Pass.data(), cfg.Pass.size());
  cfg.Pass.clear();
  if (!rec) return wrap(std::move(rec).error(), "management password");
  return std::make_unique<SignIn>(clock, std::move(*rec));
}

bool SignIn::AcceptsPassword(std::string_view candidate) const {
  if (candidate.empty() || !password_) return false;
  return password_->Verify(candidate);
}

}  // namespace zv::admin
