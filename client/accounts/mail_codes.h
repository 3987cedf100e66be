// E-mailed device codes: a device that is signed in to an account may ask this machine for a
// code instead of waiting for the owner. When this machine is signed in too, it draws six
// digits, has the signal mail them with the device's name to the owner's account address
// ("mailcode"), and admits the device when the code comes back in a later handshake.
//
// `mailCodeBook` holds one pending code per user id, each good for 600 s and once; the third
// wrong try drops it; at most 5 codes are issued per rolling hour for all devices together.
// Codes are compared in constant time and never logged.
//
// Any thread may call any method; the book's lock is held for each whole operation.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "client/accounts/account_client.h"
#include "core/wire/signal_records.h"

namespace zv::accounts {

inline constexpr std::chrono::seconds kMailCodeLife{600};
inline constexpr std::chrono::hours kMailCodeWindow{1};
inline constexpr int kMailCodesPerWindow = 5;
inline constexpr int kMailCodeTries = 3;
inline constexpr std::chrono::seconds kMailRequestLimit{40};

// Six decimal digits from four random bytes (big-endian, modulo 1,000,000); "" when the
// random source fails.
std::string sixDigits(const std::function<bool(std::uint8_t*, std::size_t)>& random);

class mailCodeBook {
 public:
  // `random` fills the buffer; false when the source failed. Empty: the system's source.
  explicit mailCodeBook(std::function<bool(std::uint8_t*, std::size_t)> random = {});
  // A fresh code for the user, or nullopt (one is pending, the hourly limit is reached, or
  // the random source failed).
  std::optional<std::string> issue(const std::string& userId, WallTime now);
  bool redeem(const std::string& userId, std::string_view presented, WallTime now);
  bool holds(const std::string& userId) const;
  void drop(const std::string& userId);

 private:
  struct Pending {
    std::string code;
    WallTime expires;
    int attempts = 0;
  };
  const std::function<bool(std::uint8_t*, std::size_t)> random_;
  mutable std::mutex mu_;
  std::map<std::string, Pending> pending_;  // guarded by mu_
  std::deque<WallTime> sent_;               // guarded by mu_
};

// `offerEmailCode` and `requestOwnerMail` around the book.
class DeviceMail {
 public:
  struct Deps {
    accountClient* client = nullptr;  // null: nothing is ever offered
    // One registry exchange with the current signal, within the limit.
    std::function<Result<wire::RegistryResp>(wire::RegistryReq, std::chrono::seconds)> ask;
    std::function<void(std::string name, std::function<void()> work)> background;
    const Clock& clock;
    LogHook log;
  };
  explicit DeviceMail(Deps d) : d_(std::move(d)) {}

  // True when the device has been, or is being, sent a code.
  bool offerEmailCode(const std::string& userId, const std::string& device);
  bool redeemEmailCode(const std::string& userId, const std::string& code);
  Status requestOwnerMail(const std::string& email, const std::string& code,
                          const std::string& device);
  mailCodeBook& book() { return book_; }

 private:
  Deps d_;
  mailCodeBook book_;
};

}  // namespace zv::accounts
