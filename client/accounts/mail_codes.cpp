/*
 * Draws, stores and checks the six-digit codes, and has the signal mail them to the account's
 * owner. offerEmailCode takes a code from the book and hands the mailing to a background task; a
 * later handshake brings the code back through redeemEmailCode. The book's lock covers only its
 * own maps, so it is not held while the mail request waits. A failed mail drops the code again,
 * which frees the user for another try.
 */
#include "client/accounts/mail_codes.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::accounts {

std::string sixDigits(const std::function<bool(std::uint8_t*, std::size_t)>& random) {
  std::uint8_t b[4] = {};
  if (!random(b, sizeof b)) return {};
  // Each byte is widened before its shift, since b[0] << 24 as a plain int could overflow. Bytes
  // 0, 1, 0xe2, 0x40 give 65536 + 57856 + 64 = 123456; a value of 42 is padded to "000042".
  const std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                          (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
  return fmt::format("{:06d}", v % 1000000);
}

mailCodeBook::mailCodeBook(std::function<bool(std::uint8_t*, std::size_t)> random)
    : random_(random ? std::move(random)
                     : std::function<bool(std::uint8_t*, std::size_t)>(
                           [](std::uint8_t* p, std::size_t n) {
                             // RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
                             return RAND_bytes(p, static_cast<int>(n)) == 1;
                           })) {}

std::optional<std::string> mailCodeBook::issue(const std::string& userId, WallTime now) {
  std::lock_guard lock(mu_);
  // A live code blocks a new one, so repeated requests neither replace it nor reset its wrong
  // tries. At exactly the expiry time a new code may be issued, while redeem still accepts the old
  // one.
  if (auto it = pending_.find(userId); it != pending_.end() && now < it->second.expires) {
    return std::nullopt;
  }
  while (!sent_.empty() && now - sent_.front() >= kMailCodeWindow) sent_.pop_front();
  if (static_cast<int>(sent_.size()) >= kMailCodesPerWindow) return std::nullopt;
  std::string code = sixDigits(random_);
  if (code.empty()) return std::nullopt;
  // Overwrites an expired entry and starts its attempts at zero. The time is recorded only here,
  // so refused requests and random failures do not use up the hourly allowance.
  pending_[userId] = Pending{code, now + kMailCodeLife, 0};
  sent_.push_back(now);
  return code;
}

bool mailCodeBook::redeem(const std::string& userId, std::string_view presented, WallTime now) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(userId);
  if (it == pending_.end()) return false;
  if (now > it->second.expires) {
    pending_.erase(it);
    return false;
  }
  const std::string_view given = text::trimSpace(presented);
  const std::string& want = it->second.code;
  // The lengths must match first, because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0) {
    pending_.erase(it);
    return true;
  }
  if (++it->second.attempts >= kMailCodeTries) pending_.erase(it);
  return false;
}

bool mailCodeBook::holds(const std::string& userId) const {
  std::lock_guard lock(mu_);
  return pending_.contains(userId);
}

void mailCodeBook::drop(const std::string& userId) {
  std::lock_guard lock(mu_);
  pending_.erase(userId);
}

bool DeviceMail::offerEmailCode(const std::string& userId, const std::string& device) {
  if (!d_.client || d_.client->token().empty()) return false;
  const std::string email = d_.client->email();
  if (email.empty()) return false;
  auto code = book_.issue(userId, d_.clock.now());
  // A code that is still pending makes issue return nothing, yet the device can use it, so that
  // case counts as offered.
  if (!code) return book_.holds(userId);
  if (!d_.background) return true;
  // The work runs after this call returns, so it owns copies of its texts; it holds `this` as a
  // bare pointer, so the DeviceMail must outlive it.
  d_.background("device code mail", [this, userId, device, email, code = *code] {
    if (auto st = requestOwnerMail(email, code, device); !st) {
      if (d_.log) {
        d_.log(fmt::format("[auth] could not mail the owner a device code: {}", st.error().text));
      }
      // Without this the user would be told a code is pending for up to 600 s though none arrived.
      // The failed code still counts towards the hourly limit.
      book_.drop(userId);
      return;
    }
    if (d_.log)
      d_.log(fmt::format("[auth] emailed the owner a code for device {}", text::goQuote(device)));
  });
  return true;
}

bool DeviceMail::redeemEmailCode(const std::string& userId, const std::string& code) {
  return book_.redeem(userId, code, d_.clock.now());
}

Status DeviceMail::requestOwnerMail(const std::string& email, const std::string& code,
                                    const std::string& device) {
  if (!d_.ask) return makeError(Errc::kClosed, "no signal connection");
  wire::RegistryReq req;
  req.cmd = "mailcode";
  req.mailEmail = email;
  req.mailCode = code;
  req.mailDevice = device;
  // Waits for the answer up to the limit of 40 s, so callers should not be on a thread that must
  // stay responsive.
  auto resp = d_.ask(std::move(req), kMailRequestLimit);
  if (!resp) return std::move(resp).error();
  if (resp->ok) return {};
  return makeError(Errc::kDenied,
                   resp->err.empty() ? std::string("the signal refused") : resp->err);
}

}  // namespace zv::accounts
