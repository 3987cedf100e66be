/*
 * Keeps the account's assertion, roster and machine list, with the first and last mirrored to
 * owner-only files. AssertStore::start loads the assertion once, after which put replaces memory
 * and file together, and beginRenewal and endRenewal bracket a renewal. RosterStore swaps whole
 * lists in memory. AccountCacheFile holds only a path and goes to the disk on each load, so a
 * damaged, foreign or old file simply yields nothing.
 */
#include "client/accounts/account_stores.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/configfile/configfile.h"
#include "core/json/gojson.h"

namespace zv::accounts {
namespace {

constexpr auto kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Drops one leading UTF-8 byte-order mark, which some editors add, before the text reaches the
// JSON parser.
std::string_view stripBOM(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}

std::string indentedAssert(const wire::AccountAssert& a) {
  json::Json j = json::Json::object();
  j["peer"] = a.peer;
  j["account"] = a.account;
  j["exp"] = a.exp;
  j["sig"] = a.sig;
  return json::MarshalIndent(j);
}

}  // namespace

void AssertStore::start(std::string path, bool signedIn) {
  if (path.empty()) return;
  wire::AccountAssert loaded;
  {
    std::lock_guard lock(mu_);
    // Recorded before the read, so a later put() can write the file even when none could be
    // loaded.
    path_ = path;
    auto bytes = configfile::Read(path_, 1 << 20);
    if (!bytes || bytes->empty()) return;
    auto doc = json::Parse(stripBOM(*bytes));
    if (!doc || !fromJson(*doc, loaded)) return;
    if (signedIn) {
      cur_ = loaded;
      return;
    }
  }
  // An assertion without a signature was already discarded; skipping it avoids logging and
  // rewriting at every signed-out start.
  if (!loaded.sig.empty()) {
    if (log_) {
      log_(
          "[account] this machine is signed out; the account proof left on disk has been "
          "discarded");
    }
    // put() locks mu_ itself and the mutex is not recursive, so this must stay outside the locked
    // block above.
    put({});
  }
}

std::optional<wire::AccountAssert> AssertStore::current(std::string_view peer, WallTime now) const {
  std::lock_guard lock(mu_);
  // The expiry second still counts as current: with exp 1000, now 1000 passes and 1001 does not.
  if (cur_.sig.empty() || cur_.peer != peer || unixSeconds(now) > cur_.exp) return std::nullopt;
  return cur_;
}

bool AssertStore::stale(std::string_view peer, WallTime now) const {
  std::lock_guard lock(mu_);
  // Six hours are 21600 s: exactly 21600 s left is not stale, 21599 is. An assertion can thus be
  // stale and still current, leaving time to renew it while it is in use.
  return cur_.sig.empty() || cur_.peer != peer ||
         cur_.exp - unixSeconds(now) < std::chrono::seconds(kAssertRenewWithin).count();
}

// Writes under the lock, so concurrent puts reach memory and disk in the same order. A failed
// write does not undo the value in memory.
void AssertStore::put(wire::AccountAssert a) {
  std::lock_guard lock(mu_);
  cur_ = std::move(a);
  if (!path_.empty()) {
    (void)configfile::WriteLogged("this machine's account assertion", path_, indentedAssert(cur_),
                                  kOwnerOnly, log_);
  }
}

wire::AccountAssert AssertStore::get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

bool AssertStore::beginRenewal() {
  std::lock_guard lock(mu_);
  // exchange returns the former flag, so only the caller that turned it on gets true. That caller
  // must reach endRenewal() on every path, or later renewals are all turned away.
  return !std::exchange(renewing_, true);
}

void AssertStore::endRenewal() {
  std::lock_guard lock(mu_);
  renewing_ = false;
}

void RosterStore::put(std::vector<wire::RosterEntry> rows) {
  std::lock_guard lock(mu_);
  rows_ = std::move(rows);
}

std::vector<wire::RosterEntry> RosterStore::get() const {
  std::lock_guard lock(mu_);
  return rows_;
}

Result<wire::RosterPush> decodeRosterPush(std::string_view bytes) {
  // Checked before parsing, so an oversized push costs no parse.
  if (bytes.size() > kMaxRosterPushBytes)
    return makeError(Errc::kTooLarge, "roster push too large");
  auto doc = json::Parse(bytes);
  if (!doc) return std::move(doc).error();
  wire::RosterPush push;
  if (auto st = fromJson(*doc, push); !st) return std::move(st).error();
  return push;
}

void AccountCacheFile::setPath(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

std::optional<json::Json> AccountCacheFile::load(std::string_view email, WallTime now) const {
  std::string path;
  {
    std::lock_guard lock(mu_);
    // The path is copied so that the lock is not held during the disk read.
    path = path_;
  }
  if (path.empty()) return std::nullopt;
  auto bytes = configfile::Read(path, 4 << 20);
  if (!bytes || bytes->empty()) return std::nullopt;
  auto doc = json::Parse(stripBOM(*bytes));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto machines = doc->find("machines");
  if (machines == doc->end() || !machines->is_array() || machines->empty()) return std::nullopt;
  // An "email" that is missing or not a string becomes "", which the check below treats as a file
  // naming no account.
  auto fileEmail = doc->value("email", json::Json()).is_string()
                       ? (*doc)["email"].get<std::string>()
                       : std::string();
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (!fileEmail.empty() && lower(fileEmail) != lower(std::string(email))) return std::nullopt;
  auto at = doc->find("at");
  // A missing or non-integer time becomes 0, the year 1970, which the age check refuses under any
  // present-day clock.
  const std::int64_t written =
      at != doc->end() && at->is_number_integer() ? at->get<std::int64_t>() : 0;
  // The limit is 604800 s; a file of exactly that age is still used.
  if (unixSeconds(now) - written > 7 * 24 * 3600) return std::nullopt;
  return *machines;
}

void AccountCacheFile::remember(std::string_view email, const json::Json& rows, WallTime now) {
  std::lock_guard lock(mu_);
  // An empty list is not written, so the rows remembered earlier stay on disk.
  if (path_.empty() || !rows.is_array() || rows.empty()) return;
  json::Json j = json::Json::object();
  j["email"] = std::string(email);
  j["at"] = unixSeconds(now);
  j["machines"] = rows;
  (void)configfile::WriteLogged("the account's machine list", path_, json::MarshalIndent(j),
                                kOwnerOnly, log_);
}

void AccountCacheFile::forget() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = path_;
  }
  if (path.empty()) return;
  std::error_code ec;
  // The error_code form does not throw, and a file that is already absent is not an error, so
  // nothing is logged for it.
  std::filesystem::remove(path, ec);
  if (ec && log_) {
    log_(fmt::format("[account] could not remove the remembered machine list: {}", ec.message()));
  }
}

}  // namespace zv::accounts
