/*
 * Keeps a table of other machines' sealing keys in memory and mirrors it to a JSON file. learn
 * feeds the table and decides when to write, while get only reads and judges age. keys_ holds the
 * current times and stored_ those of the last save; the gap between them tells learn when an
 * unchanged key is due for writing. The Locked helpers expect the caller to hold mu_, which is not
 * recursive.
 */
#include "client/heldmail/keyring.h"

#include <filesystem>

#include "core/configfile/configfile.h"
#include "core/json/record.h"

namespace zv::heldmail {
namespace {

// A state file larger than this is not read.
constexpr std::size_t kMaxFileBytes = std::size_t(16) << 20;

// How far the file's time of an unchanged key may fall behind before it is written again.
constexpr std::int64_t kRewriteAfter = 24 * 3600;

struct KeyringFile {
  std::map<std::string, KnownKey> keys;  // "keys"
  std::string note;                      // "note"
};
ZV_JSON_RECORD(KeyringFile);

}  // namespace

ZV_RECORD_FIELDS(KnownKey) {
  using json::kAlways;
  v("pub", r.pub, kAlways);
  v("sig", r.sig, kAlways);
  v("at", r.at, kAlways);
}
ZV_JSON_RECORD_IMPL(KnownKey)

namespace {
ZV_RECORD_FIELDS(KeyringFile) {
  using json::kAlways;
  v("keys", r.keys, kAlways);
  v("note", r.note, kAlways);
}
ZV_JSON_RECORD_IMPL(KeyringFile)
}  // namespace

std::string encodeKeyring(const std::map<std::string, KnownKey>& keys) {
  return json::MarshalIndent(toJson(KeyringFile{keys, std::string(kKeyringNote)}));
}

Result<std::map<std::string, KnownKey>> decodeKeyring(std::string_view bytes) {
  KeyringFile f;
  if (auto st = json::unmarshal(bytes, f); !st) return std::move(st).error();
  return std::move(f.keys);
}

void Keyring::load(std::string path, LogHook log) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  log_ = std::move(log);
  if (path_.empty()) return;
  auto bytes = configfile::Read(path_, kMaxFileBytes);
  if (!bytes || bytes->empty()) return;
  auto keys = decodeKeyring(configfile::StripBOM(*bytes));
  if (!keys) return;
  keys_ = std::move(*keys);
  // The file's own times are the starting point, so the first sighting after a restart writes only
  // if the file is already a day behind.
  for (const auto& [peer, k] : keys_) stored_[peer] = k.at;
}

void Keyring::learn(std::string_view peer, std::string_view pub, std::string_view sig,
                    std::int64_t now) {
  if (peer.empty() || pub.empty() || sig.empty()) return;
  std::lock_guard lock(mu_);
  const std::string id(peer);
  if (auto it = keys_.find(id);
      it != keys_.end() && it->second.pub == pub && it->second.sig == sig) {
    // A sighting of an unchanged key keeps it usable; the file follows once a day.
    it->second.at = std::max(it->second.at, now);
    // With a stored time of T, a sighting at T+60 changes memory only, and one at T+86400 writes
    // the file.
    if (it->second.at - stored_[id] >= kRewriteAfter) saveLocked();
    return;
  }
  // Room is needed only for a new peer; a changed key replaces its own entry even in a full table.
  if (keys_.size() >= kKeyringMax && !keys_.contains(id)) sweepLocked(now);
  keys_[id] = KnownKey{std::string(pub), std::string(sig), now};
  saveLocked();
}

std::optional<Keyring::Published> Keyring::get(std::string_view peer, std::int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(std::string(peer));
  // The limit is inclusive: an entry exactly 2,592,000 seconds old is still returned, one second
  // more and it is not.
  if (it == keys_.end() || now - it->second.at > kKeyLifeSeconds) return std::nullopt;
  return Published{it->second.pub, it->second.sig};
}

std::size_t Keyring::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

// Finds the oldest survivor in the same pass that removes expired entries. Erasing from a std::map
// leaves other iterators valid, and `oldest` only ever points at an entry that was kept.
void Keyring::sweepLocked(std::int64_t now) {
  auto oldest = keys_.end();
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (now - it->second.at > kKeyLifeSeconds) {
      stored_.erase(it->first);
      it = keys_.erase(it);
      continue;
    }
    if (oldest == keys_.end() || it->second.at < oldest->second.at) oldest = it;
    ++it;
  }
  // Nothing had expired if the table is still full, so one entry goes: 512 become 511, and the
  // caller's new key fits.
  if (keys_.size() >= kKeyringMax && oldest != keys_.end()) {
    stored_.erase(oldest->first);
    keys_.erase(oldest);
  }
}

void Keyring::saveLocked() {
  // Done before the path check, so a keyring without a file also keeps stored_ in step and its
  // unchanged keys come here only once a day.
  for (const auto& [peer, k] : keys_) stored_[peer] = k.at;
  if (path_.empty()) return;
  (void)configfile::WriteLogged(
      "the remembered sealing keys", path_, encodeKeyring(keys_),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, log_);
}

}  // namespace zv::heldmail
