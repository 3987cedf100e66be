/*
 * Decides which received knocks to keep, in three tables keyed by peer: the waiting knocks, the
 * last counted knock and the refusals. record() checks for a repeat, sweeps old entries, checks
 * for a refusal, makes room and then stores. Sweeping happens only there, not on a timer. refuse()
 * adds a mark without touching a waiting knock; take() is what removes one.
 */
#include "client/contacts/knocks.h"

#include <algorithm>

#include "core/json/record.h"
#include "core/proclog/proclog.h"
#include "core/text/space.h"

namespace zv::contacts {
namespace {

std::int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

template <class Map, class Old>
void eraseIf(Map& m, Old old) {
  for (auto it = m.begin(); it != m.end();) it = old(it->second) ? m.erase(it) : std::next(it);
}

}  // namespace

ZV_RECORD_FIELDS(Knock) {
  using json::kAlways;
  using json::kOmitEmpty;
  v("peer", r.peer, kAlways);
  v("name", r.name, kOmitEmpty);
  v("os", r.os, kOmitEmpty);
  v("code", r.code, kOmitEmpty);
  v("at", r.at, kAlways);
  v("unverified_name", r.unverifiedName, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(Knock)

bool KnockStore::record(WallTime now, Request req) {
  std::lock_guard lock(mu_);
  // A repeat leaves lastKnock_ as it was, so the 3 s run from the last counted knock: of knocks at
  // 0, 2 and 4 s, the first and third pass.
  if (auto last = lastKnock_.find(req.peer);
      last != lastKnock_.end() && now - last->second < kKnockRepeat) {
    return false;
  }
  lastKnock_[req.peer] = now;
  // Must come before the next check, which looks only at whether a refusal exists, not at its age.
  sweepLocked(now);
  if (auto refused = refusedAt_.find(req.peer); refused != refusedAt_.end()) return false;
  // A peer already waiting replaces its own entry, so it needs no room.
  if (!pending_.contains(req.peer) && pending_.size() >= kMaxKnocks) {
    auto oldest =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    pending_.erase(oldest);
  }
  // What a stranger sent is kept for up to a week: long texts are cut.
  pending_[req.peer] = Knock{req.peer,
                             proclog::Trunc(text::trimSpace(req.name)),
                             proclog::Trunc(text::trimSpace(req.os)),
                             proclog::Trunc(req.code),
                             req.at,
                             req.unverifiedName};
  return true;
}

void KnockStore::sweepLocked(WallTime now) {
  const std::int64_t nowSec = unixSeconds(now);
  // A knock ages from its request time, the other two tables from the time of receipt. Exactly
  // 604,800 s is still kept.
  eraseIf(pending_, [&](const Knock& k) { return nowSec - k.at > kKnockLife.count(); });
  eraseIf(lastKnock_, [&](WallTime t) { return now - t > kKnockLife; });
  eraseIf(refusedAt_, [&](WallTime t) { return now - t > kKnockLife; });
}

std::vector<Knock> KnockStore::list() const {
  std::vector<Knock> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [peer, k] : pending_) out.push_back(k);
  }
  // Sorted after the lock is released; knocks with equal times stay in peer id order, as the map
  // gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Knock& a, const Knock& b) { return a.at > b.at; });
  return out;
}

std::optional<std::int64_t> KnockStore::pendingSince(std::string_view peer) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(std::string(peer));
  if (it == pending_.end()) return std::nullopt;
  return it->second.at;
}

std::optional<Knock> KnockStore::take(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(std::string(peer));
  if (it == pending_.end()) return std::nullopt;
  Knock k = std::move(it->second);
  pending_.erase(it);
  return k;
}

void KnockStore::refuse(std::string_view peer, WallTime now) {
  std::lock_guard lock(mu_);
  refusedAt_[std::string(peer)] = now;
}

}  // namespace zv::contacts
