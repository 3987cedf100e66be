/*
 * Keeps one request per peer id in a map, together with the time of its last try, and mirrors the
 * requests to a JSON file. Each change to the requests is saved while mu_ is still held, so file
 * and map change in the same order. Call open before add: a save writes the whole map and would
 * replace stored requests not yet loaded.
 */
#include "client/contacts/knock_outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/configfile/configfile.h"
#include "core/json/record.h"
#include "core/text/space.h"
#include "p2p/base/p2p.h"

namespace zv::contacts {
namespace {

// A state file larger than this is not read.
constexpr std::size_t kMaxOutboxBytes = std::size_t(16) << 20;

struct OutboxFile {
  std::vector<PendingKnock> pending;  // "pending"
};
ZV_JSON_RECORD(OutboxFile);

std::int64_t outboxUnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

ZV_RECORD_FIELDS(PendingKnock) {
  using json::kAlways;
  using json::kOmitEmpty;
  v("peer", r.peer, kAlways);
  v("name", r.name, kOmitEmpty);
  v("code", r.code, kAlways);
  v("first", r.first, kAlways);
  v("last_err", r.lastErr, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(PendingKnock)

namespace {
ZV_RECORD_FIELDS(OutboxFile) { v("pending", r.pending, json::kAlways); }
ZV_JSON_RECORD_IMPL(OutboxFile)
}  // namespace

std::string encodeOutbox(const std::vector<PendingKnock>& pending) {
  return json::MarshalIndent(toJson(OutboxFile{pending}));
}

Result<std::vector<PendingKnock>> decodeOutbox(std::string_view bytes) {
  OutboxFile f;
  if (auto st = json::unmarshal(bytes, f); !st) return std::move(st).error();
  std::vector<PendingKnock> out;
  for (auto& p : f.pending) {
    // A repeat takes the place of the earlier record: A1, B, A2 becomes A2, B.
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.peer == p.peer; });
    if (same != out.end()) {
      *same = std::move(p);
    } else {
      out.push_back(std::move(p));
    }
  }
  return out;
}

KnockOutbox::KnockOutbox(std::string path, LogHook log)
    : path_(std::move(path)), log_(std::move(log)) {}

void KnockOutbox::open() {
  if (path_.empty()) return;
  auto bytes = configfile::Read(path_, kMaxOutboxBytes);
  if (!bytes || bytes->empty()) return;
  auto pending = decodeOutbox(configfile::StripBOM(*bytes));
  // Nothing is written here, so the unreadable file stays on disk until the next save replaces it.
  if (!pending) {
    if (log_) {
      log_(fmt::format("[knock] the unanswered requests could not be read ({}); starting empty",
                       pending.error().text));
    }
    return;
  }
  std::lock_guard lock(mu_);
  for (auto& p : *pending) {
    // The key is copied first because p is moved into the entry. With no last try set, the request
    // is due on the first pass.
    std::string peer = p.peer;
    entries_[peer] = Entry{std::move(p), std::nullopt};
  }
}

void KnockOutbox::add(std::string_view peer, std::string_view name, std::string_view code,
                      std::string_view err, std::int64_t now) {
  std::lock_guard lock(mu_);
  const std::string key(peer);
  // An existing entry keeps its first time and last try, so knocking again neither restarts the
  // week nor makes a retry due early.
  auto [it, fresh] = entries_.try_emplace(key);
  auto& req = it->second.req;
  if (fresh) {
    req.peer = key;
    req.first = now;
  }
  if (auto n = text::trimSpace(name); !n.empty()) req.name = std::string(n);
  req.code = std::string(code);
  req.lastErr = std::string(err);
  saveLocked();
}

bool KnockOutbox::done(std::string_view peer) {
  std::lock_guard lock(mu_);
  if (entries_.erase(std::string(peer)) == 0) return false;
  saveLocked();
  return true;
}

std::vector<PendingKnock> KnockOutbox::sortedLocked() const {
  std::vector<PendingKnock> out;
  for (const auto& [peer, e] : entries_) out.push_back(e.req);
  // Requests with equal times keep the map's order by peer id, so the same set always gives the
  // same list.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

std::vector<PendingKnock> KnockOutbox::list() const {
  std::lock_guard lock(mu_);
  return sortedLocked();
}

std::vector<PendingKnock> KnockOutbox::due(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<PendingKnock> out;
  bool gaveUp = false;
  const std::int64_t nowSec = outboxUnixSeconds(now);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::int64_t age = nowSec - it->second.req.first;
    // Strictly greater: an age of 604800 s is still kept, 604801 s is dropped. The hook runs under
    // mu_ here, so it must not call back into the outbox.
    if (age > kGiveUpAfter.count()) {
      if (log_)
        log_(fmt::format("[knock] gave up asking {} after a week", p2p::ShortPeer(it->first)));
      it = entries_.erase(it);
      gaveUp = true;
      continue;
    }
    // At age 600 s the wait is still 30 s; from 601 s it is 600 s.
    const auto wait = age <= kSoonFor.count() ? kRetrySoon : kRetryLater;
    auto& last = it->second.lastTry;
    if (!last || now - *last >= wait) {
      // Stamped when handed out, before the attempt is made: a request returned at second 0 is
      // skipped at 15 and returned again at 30, whatever came of the try.
      last = now;
      out.push_back(it->second.req);
    }
    ++it;
  }
  // Last tries are not in the file, so only a removal calls for a write.
  if (gaveUp) saveLocked();
  return out;
}

// The caller holds mu_, which is not recursive; hence sortedLocked rather than list. A failed
// write leaves the change in memory, and the next save writes everything again.
void KnockOutbox::saveLocked() const {
  if (path_.empty()) return;
  (void)configfile::WriteLogged(
      "the unanswered requests", path_, encodeOutbox(sortedLocked()),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, log_);
}

}  // namespace zv::contacts
