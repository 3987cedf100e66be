// `zvChatOutbox`: the user's own chat lines that could not be delivered at once, kept in
// "zarvane-chatout.json" and tried again until they are delivered, refused, left at the signal
// or a week old.
//
// This is the store and its schedule; the retry pass that sends (ChatArea::outboxPass) runs
// every 5 s. A line is due again 10 s after its last try while it is at most 5 minutes old,
// then every 5 minutes; a line left at the signal ("mailed") is never sent directly again; a
// line more than 7 days old is dropped; each peer keeps at most 500 lines (the oldest go).
// The time of the last try is not saved, so after a restart every waiting line is due at once.
//
// The file: {"unsent": [{"id", "peer", "text", "at", "seq", "tries", "last_err", "mailed"}]}
// ("seq", "last_err" and "mailed" left out when empty; the list null when empty), indented by
// two spaces, written whole through the atomic state-file write (0600) after every change.
// With an empty path the outbox lives in memory only. A file that cannot be decoded is copied
// aside and the outbox starts empty.
//
// Threads: any thread may call any method; one lock guards the rows and the file write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/chat/chat_log.h"
#include "core/base/clock.h"
#include "core/base/result.h"

namespace zv::chat {

inline constexpr std::string_view kOutboxFileName = "zarvane-chatout.json";

// The line counter: numbers the lines this run sends (from 1), so the outbox keeps lines of
// the same second in order. Any thread may take a number.
class LineCounter {
 public:
  std::int64_t next() { return n_.fetch_add(1) + 1; }

 private:
  std::atomic<std::int64_t> n_{0};
};

// `zvUnsent`: one waiting line.
struct Unsent {
  std::string id;    // the chat line id; the identity of the row
  std::string peer;  // the recipient's peer id in base58
  std::string text;
  std::int64_t at = 0;     // the line's time (when first sent), unix seconds
  std::int64_t seq = 0;    // orders lines of the same second
  std::int64_t tries = 0;  // failed attempts
  std::string lastErr;     // the last failure, cut to 160 bytes
  bool mailed = false;     // left at the signal
  WallTime last{};         // the last attempt; not saved, so the zero time after loading

  bool operator==(const Unsent&) const = default;
};

std::string encodeOutbox(const std::vector<Unsent>& rows);
// A leading UTF-8 byte-order mark is skipped.
Result<std::vector<Unsent>> decodeOutbox(std::string_view bytes);

class Outbox {
 public:
  static constexpr std::size_t kMaxPerPeer = 500;
  static constexpr std::int64_t kGiveUpSeconds = 7 * 24 * 3600;
  static constexpr std::int64_t kFastRetryAge = 300;  // while at most this old: every 10 s
  static constexpr std::chrono::seconds kFastRetry{10};
  static constexpr std::chrono::seconds kSlowRetry{300};
  static constexpr std::size_t kMaxFileBytes = std::size_t(1) << 30;

  Outbox(std::string path, const Clock& clock, ChatLog log = {});

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void load();
  std::size_t count() const;

  // A failed attempt of a line. A row with this id gets one more try, the error and a fresh
  // try time; otherwise a new row with one try (and the peer's oldest rows go past 500).
  // Nothing for an empty peer.
  void add(std::string_view peer, std::string_view id, std::string_view text, std::int64_t seq,
           WallTime lineTime, std::string_view error);
  void markMailed(std::string_view id);
  void noteMailFailed(std::string_view id, std::string_view error);
  // Removes every row with this id (and saves, also when there was none).
  void done(std::string_view id);
  // Copies of the peer's rows, by time, then sequence number.
  std::vector<Unsent> pending(std::string_view peer) const;
  // Drops rows past a week (logging each), and returns copies of the rows due now, by time,
  // then sequence number. Mailed rows are never due.
  std::vector<Unsent> due(WallTime now);

  const std::string& path() const { return path_; }

 private:
  void trimLocked(const std::string& peer);
  void saveLocked();

  const std::string path_;
  const Clock& clock_;
  const ChatLog log_;

  mutable std::mutex mu_;
  std::vector<Unsent> rows_;  // guarded by mu_; in the order first queued
};

}  // namespace zv::chat
