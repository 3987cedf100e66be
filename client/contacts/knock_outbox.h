// The knock outbox, kept in "zarvane-outbox.json": the knocks this machine sent that were
// not accepted, one per target, asked again until the target accepts, the owner withdraws
// the request, or a week has passed. A request is due at once when it is new (or loaded at
// start), then 30 s after its last try while it is at most 10 minutes old, then every 10
// minutes; the retry task looks every 15 s. This store only keeps and schedules; the retries
// themselves are Contacts::runOutboxPass.
//
// File: {"pending": [{"peer", "name" (omit), "code", "first", "last_err" (omit)}]}, newest
// "first" first, indented by two spaces, 0600, written whole after every change through the
// logged atomic write. The time of the last try is not saved.
//
// Any thread may call any method; one lock guards the requests and the file writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::contacts {

inline constexpr std::chrono::seconds kOutboxTick{15};
inline constexpr std::chrono::seconds kRetrySoon{30};
inline constexpr std::chrono::seconds kSoonFor{600};
inline constexpr std::chrono::seconds kRetryLater{600};
inline constexpr std::chrono::seconds kGiveUpAfter{7 * 24 * 3600};

struct PendingKnock {
  std::string peer;        // "peer": the target's peer id; the key of the request
  std::string name;        // "name", omit: the target's claimed or answered name
  std::string code;        // "code": the contact code to knock with
  std::int64_t first = 0;  // "first": unix seconds when it was first queued
  std::string lastErr;     // "last_err", omit: the error of the latest attempt
};
ZV_JSON_RECORD(PendingKnock);

std::string encodeOutbox(const std::vector<PendingKnock>& pending);
// Later records of one peer replace earlier ones.
Result<std::vector<PendingKnock>> decodeOutbox(std::string_view bytes);

class KnockOutbox {
 public:
  // `path` "" keeps the requests in memory only.
  KnockOutbox(std::string path, LogHook log);

  // Reads the file; unreadable contents are logged and leave the outbox empty.
  void open();

  // Creates or updates the target's request: a blank name keeps the one held; code and
  // error are set as given.
  void add(std::string_view peer, std::string_view name, std::string_view code,
           std::string_view err, std::int64_t now);
  // Withdraws a request; false when none was held.
  bool done(std::string_view peer);
  // Newest "first" first.
  std::vector<PendingKnock> list() const;
  // The requests due at `now`, which are stamped as tried; requests older than a week are
  // given up (and logged).
  std::vector<PendingKnock> due(std::chrono::system_clock::time_point now);

 private:
  struct Entry {
    PendingKnock req;
    std::optional<std::chrono::system_clock::time_point> lastTry;
  };
  std::vector<PendingKnock> sortedLocked() const;
  void saveLocked() const;

  const std::string path_;
  const LogHook log_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace zv::contacts
