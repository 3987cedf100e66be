/*
 * Keeps invites in one in-memory vector guarded by a mutex. Issue derives both the app code and
 * the lookup key from one random nonce and files the invite; Redeem finds it by that key and ties
 * it to the first user id presented. Callers pass in the time and no timer runs, so entries age
 * out only when Issue, Outstanding or Recent runs a sweep.
 */
#include "client/access/invite_book.h"

#include <sodium.h>

#include <algorithm>

#include "client/access/file_scope.h"
#include "client/access/grants.h"
#include "client/access/text_util.h"
#include "core/text/space.h"

namespace zv::access {

namespace {
Status secureRandom(std::span<std::uint8_t> out) {
  // sodium_init returns 1 when the library is already set up, so it may run before each draw and
  // only a negative result is a failure.
  if (sodium_init() < 0) return makeError(Errc::kFailed, "the secure random source is unavailable");
  randombytes_buf(out.data(), out.size());
  return {};
}

std::vector<Invite> newestFirst(std::vector<Invite> list) {
  std::sort(list.begin(), list.end(),
            [](const Invite& a, const Invite& b) { return a.issued > b.issued; });
  return list;
}
}  // namespace

InviteBook::InviteBook() : random_(secureRandom) {}
// Calling an empty std::function throws, so it is replaced here and Issue can call random_
// unchecked.
InviteBook::InviteBook(RandomSource random)
    : random_(random ? std::move(random) : RandomSource(secureRandom)) {}

Result<InviteBook::Issued> InviteBook::Issue(std::string_view circleToken,
                                             std::chrono::seconds valid,
                                             const std::map<std::string, std::string>& requested,
                                             std::string_view kind, std::string_view root,
                                             std::string_view write, WallTime now) {
  InviteNonce nonce{};
  // The nonce and code are made before the lock is taken, so a failed draw or an oversized token
  // leaves the book unchanged.
  if (auto st = random_(nonce); !st) return wrap(st.error(), "draw invite nonce");
  auto code = encodeInvite(circleToken, nonce);
  if (!code) return code.error();

  Invite inv;
  // Walking the known capabilities, not the request, drops unknown names and gives each capability
  // a mode.
  for (auto cap : kAllCapabilities) {
    auto it = requested.find(std::string(cap));
    std::string mode(kDeny);
    if (it != requested.end() &&
        (it->second == kAsk || it->second == kUntil || it->second == kForever)) {
      mode = it->second;
    }
    inv.grants.emplace(cap, mode);
  }
  inv.key = nonceKey(nonce);
  inv.code = *code;
  inv.issued = now;
  inv.expires = now + kInviteRedeemable;
  inv.valid = valid;
  if (kind == "app" || kind == "browser" || kind == "admin") inv.kind = kind;
  inv.root = text::trimAsciiSpace(root);
  inv.write = normalizeWriteMode(write);

  std::lock_guard lock(mu_);
  sweepLocked(now);
  // A copy is filed first because the return below moves from inv.
  live_.push_back(inv);
  return Issued{*code, std::move(inv)};
}

// The pointer leads into live_, so it holds only under the lock and until the vector next grows or
// shrinks.
Invite* InviteBook::findLocked(std::string_view key) {
  // Every key is compared, so the time taken does not tell how close a guess came.
  Invite* found = nullptr;
  for (auto& inv : live_) {
    if (detail::constantTimeEqual(inv.key, key)) found = &inv;
  }
  return found;
}

Redemption InviteBook::Redeem(std::string_view key, std::string_view userId, WallTime now) {
  std::lock_guard lock(mu_);
  Invite* inv = findLocked(key);
  if (!inv) return {};
  Redemption r;
  if (inv->barred) {
    inv->code.clear();
    r.reason = kInviteBarredText;
    return r;
  }
  // Tested before usedBy, so even the device that redeemed the invite is refused after 600 s; at
  // exactly 600 s it still succeeds.
  if (now > inv->expires) {
    inv->code.clear();
    r.reason = kInviteExpiredText;
    return r;
  }
  if (!inv->usedBy.empty()) {
    if (!detail::constantTimeEqual(inv->usedBy, userId)) {
      r.reason = kInviteUsedText;
      return r;
    }
  } else {
    inv->usedBy = userId;
    inv->usedAt = now;
    inv->code.clear();
  }
  r.ok = true;
  r.valid = inv->valid;
  r.grants = inv->grants;
  r.root = inv->root;
  r.write = normalizeWriteMode(inv->write);
  r.reason = "invited";
  return r;
}

bool InviteBook::Known(std::string_view key) const {
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  bool found = false;
  // The comparison stands left of || so that it runs for each invite; the other way round, a match
  // would skip the rest.
  for (const auto& inv : live_) found = detail::constantTimeEqual(inv.key, key) || found;
  return found;
}

std::vector<Invite> InviteBook::Outstanding(WallTime now) {
  std::lock_guard lock(mu_);
  sweepLocked(now);
  std::vector<Invite> out;
  for (const auto& inv : live_) {
    // Barred invites need no test here, since RevokeFor bars only invites that have a usedBy.
    if (inv.usedBy.empty() && !(now > inv.expires)) out.push_back(inv);
  }
  return newestFirst(std::move(out));
}

std::vector<Invite> InviteBook::Recent(WallTime now) {
  std::lock_guard lock(mu_);
  sweepLocked(now);
  return newestFirst(live_);
}

int InviteBook::RevokeFor(std::string_view userId) {
  // Unused invites have an empty usedBy, so an empty id would bar all of them.
  if (userId.empty()) return 0;
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& inv : live_) {
    if (!inv.barred && inv.usedBy == userId) {
      // The entry stays so that Redeem can answer with the barred text; after Revoke the key is
      // simply unknown.
      inv.barred = true;
      inv.code.clear();
      ++n;
    }
  }
  return n;
}

bool InviteBook::Revoke(std::string_view key) {
  std::lock_guard lock(mu_);
  Invite* inv = findLocked(key);
  if (!inv) return false;
  live_.erase(live_.begin() + (inv - live_.data()));
  return true;
}

void InviteBook::sweepLocked(WallTime now) {
  for (auto& inv : live_) {
    if (now > inv.expires) inv.code.clear();
  }
  std::erase_if(live_, [&](const Invite& inv) { return now > inv.issued + kInviteListed; });
}

}  // namespace zv::access
