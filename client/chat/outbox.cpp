/*
 * Holds undelivered lines in one vector in queue order and saves the whole list under the same
 * lock that guards it. A failed send enters through add, due hands out copies for the next try,
 * and markMailed or done ends the direct retries. Handing a row out does not count as a try, so
 * the caller has to report the outcome through add, markMailed or done; otherwise the row is due
 * again at the next pass.
 */
#include "client/chat/outbox.h"

#include <algorithm>
#include <filesystem>

#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/json/record.h"

namespace zv::chat {

namespace {

using json::kAlways;
using json::kOmitEmpty;

// A field added to Unsent reaches the disk only when it is also added here, to the field list
// below and to both conversions.
struct StoredRow {
  std::string id;
  std::string peer;
  std::string text;
  std::int64_t at = 0;
  std::int64_t seq = 0;
  std::int64_t tries = 0;
  std::string lastErr;
  bool mailed = false;
};

// The list stays unset for an empty outbox, which is what makes it null in the file.
struct StoredOutbox {
  std::optional<std::vector<StoredRow>> unsent;
};

ZV_JSON_RECORD(StoredRow);
ZV_JSON_RECORD(StoredOutbox);

ZV_RECORD_FIELDS(StoredRow) {
  v("id", r.id, kAlways);
  v("peer", r.peer, kAlways);
  v("text", r.text, kAlways);
  v("at", r.at, kAlways);
  v("seq", r.seq, kOmitEmpty);
  v("tries", r.tries, kAlways);
  v("last_err", r.lastErr, kOmitEmpty);
  v("mailed", r.mailed, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(StoredRow)

ZV_RECORD_FIELDS(StoredOutbox) { v("unsent", r.unsent, kAlways); }
ZV_JSON_RECORD_IMPL(StoredOutbox)

bool byTimeThenSeq(const Unsent& a, const Unsent& b) {
  // Rows equal in both compare as equivalent, so the stable sorts below leave them in queue order.
  return a.at != b.at ? a.at < b.at : a.seq < b.seq;
}

}  // namespace

std::string encodeOutbox(const std::vector<Unsent>& rows) {
  StoredOutbox doc;
  if (!rows.empty()) {
    doc.unsent.emplace();
    for (const auto& r : rows) {
      doc.unsent->push_back(StoredRow{.id = r.id,
                                      .peer = r.peer,
                                      .text = r.text,
                                      .at = r.at,
                                      .seq = r.seq,
                                      .tries = r.tries,
                                      .lastErr = r.lastErr,
                                      .mailed = r.mailed});
    }
  }
  return json::MarshalIndent(toJson(doc));
}

Result<std::vector<Unsent>> decodeOutbox(std::string_view bytes) {
  if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  StoredOutbox doc;
  if (auto st = json::unmarshal(bytes, doc); !st) return std::move(st).error();
  std::vector<Unsent> rows;
  // An unset list is a valid empty outbox, not a decoding error.
  if (!doc.unsent) return rows;
  rows.reserve(doc.unsent->size());
  for (auto& s : *doc.unsent) {
    rows.push_back(Unsent{.id = std::move(s.id),
                          .peer = std::move(s.peer),
                          .text = std::move(s.text),
                          .at = s.at,
                          .seq = s.seq,
                          .tries = s.tries,
                          .lastErr = std::move(s.lastErr),
                          .mailed = s.mailed});
  }
  return rows;
}

Outbox::Outbox(std::string path, const Clock& clock, ChatLog log)
    : path_(std::move(path)), clock_(clock), log_(std::move(log)) {}

// A successful load replaces the rows in memory, so it has to run before the first add.
void Outbox::load() {
  if (path_.empty()) return;
  auto bytes = configfile::Read(path_, kMaxFileBytes);
  if (!bytes || bytes->empty()) return;
  auto rows = decodeOutbox(*bytes);
  if (!rows) {
    log_.linef("[chat] the unsent messages could not be read ({}); starting empty",
               rows.error().text);
    // The copy is made from the bytes already read and before any later save, which would
    // overwrite path_.
    if (auto copy = configfile::KeepDamagedCopy(path_, *bytes, unixSeconds(clock_.now())); copy) {
      log_.linef("[chat] the unreadable list of unsent messages was kept as {}", *copy);
    }
    return;
  }
  std::lock_guard lock(mu_);
  rows_ = std::move(*rows);
}

std::size_t Outbox::count() const {
  std::lock_guard lock(mu_);
  return rows_.size();
}

// The id alone finds the row. On a repeat the peer, text, time and sequence number passed in are
// ignored, so the line keeps its place and its age.
void Outbox::add(std::string_view peer, std::string_view id, std::string_view text,
                 std::int64_t seq, WallTime lineTime, std::string_view error) {
  if (peer.empty()) return;
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Unsent& r) { return r.id == id; });
  if (it != rows_.end()) {
    ++it->tries;
    it->lastErr = std::string(error);
    it->last = now;
  } else {
    rows_.push_back(Unsent{.id = std::string(id),
                           .peer = std::string(peer),
                           .text = std::string(text),
                           .at = unixSeconds(lineTime),
                           .seq = seq,
                           .tries = 1,
                           .lastErr = std::string(error),
                           .last = now});
    // Only a new row can push a peer over the limit, so a repeat skips this.
    trimLocked(std::string(peer));
  }
  saveLocked();
}

// Needs mu_ held. Rows are in queue order, so those queued first go, whatever their line time or
// mailed flag: with 501 rows drop is 1 and only the peer's first row is erased.
void Outbox::trimLocked(const std::string& peer) {
  std::size_t n = std::size_t(
      std::count_if(rows_.begin(), rows_.end(), [&](const Unsent& r) { return r.peer == peer; }));
  if (n <= kMaxPerPeer) return;
  std::size_t drop = n - kMaxPerPeer;
  std::erase_if(rows_, [&](const Unsent& r) {
    if (drop == 0 || r.peer != peer) return false;
    --drop;
    return true;
  });
  log_.linef("[chat] a peer's undelivered backlog passed {} messages; the oldest were dropped",
             kMaxPerPeer);
}

// The row stays, so pending still lists it and due can drop it after a week.
void Outbox::markMailed(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Unsent& r) { return r.id == id; });
  if (it == rows_.end()) return;
  it->mailed = true;
  it->lastErr.clear();
  saveLocked();
}

// Leaves tries and the last try time alone, so a failed mailing does not put off the next direct
// try.
void Outbox::noteMailFailed(std::string_view id, std::string_view error) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Unsent& r) { return r.id == id; });
  if (it == rows_.end()) return;
  it->lastErr = std::string(error);
  saveLocked();
}

// Loading does not check for repeated ids, so this erases every match, while the other lookups
// change only the first.
void Outbox::done(std::string_view id) {
  std::lock_guard lock(mu_);
  std::erase_if(rows_, [&](const Unsent& r) { return r.id == id; });
  saveLocked();
}

std::vector<Unsent> Outbox::pending(std::string_view peer) const {
  std::vector<Unsent> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : rows_) {
      if (r.peer == peer) out.push_back(r);
    }
  }
  std::stable_sort(out.begin(), out.end(), byTimeThenSeq);
  return out;
}

// One walk both drops and collects. A row exactly 604800 s old is kept and one a second older
// goes; a row exactly 300 s old still has the 10 s interval, and at 301 s it has the 300 s one.
// The age comes from the line's own time, not from when it was queued.
std::vector<Unsent> Outbox::due(WallTime now) {
  const WallTime weekAgo = now - std::chrono::seconds(kGiveUpSeconds);
  const WallTime fastUntil = now - std::chrono::seconds(kFastRetryAge);
  std::vector<Unsent> out;
  std::lock_guard lock(mu_);
  const std::size_t before = rows_.size();
  std::erase_if(rows_, [&](const Unsent& r) {
    const WallTime at = fromUnixSeconds(r.at);
    if (at < weekAgo) {
      if (r.mailed) {
        log_.linef(
            "[chat] a message left at the signal for {} is a week old; it is no longer tracked "
            "here",
            shortPeer(r.peer));
      } else {
        log_.linef("[chat] giving up on a message to {} after a week", shortPeer(r.peer));
      }
      return true;
    }
    if (!r.mailed) {
      const auto interval = at >= fastUntil ? kFastRetry : kSlowRetry;
      // The interval is inclusive: a young row tried at second 100 is due at second 110. Pass a
      // time from the clock add reads, since the two are subtracted.
      if (r.last == WallTime{} || now - r.last >= interval) out.push_back(r);
    }
    return false;
  });
  // Being due changes nothing that is saved, so a pass without drops does not touch the file.
  if (rows_.size() != before) saveLocked();
  std::stable_sort(out.begin(), out.end(), byTimeThenSeq);
  return out;
}

// Needs mu_ held, so that files are written in the order of the changes. The caller does not learn
// of a failed write; the rows stay in memory and the next save writes the full list again.
void Outbox::saveLocked() {
  if (path_.empty()) return;
  (void)configfile::WriteLogged(
      "the messages still waiting to be delivered", path_, encodeOutbox(rows_),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      [this](std::string_view line) { log_.line(line); });
}

}  // namespace zv::chat
