// This machine's contact codes, kept in "zarvane-cards.json": up to five live codes, each
// with an optional label saying where it was given out, in the order they were made. The
// codes go to the signal with every registration; a code the signal reports as held by
// another machine is retired and replaced.
//
// File: {"cards": [{"code", "label" (left out when empty), "made"}]}, indented by two spaces,
// 0600, written whole after every change through the logged atomic write. What is read is
// used as it stands (a file with more than five codes is kept whole).
//
// Codes never reach the log in the clear: log lines show their last three characters.
// Every method takes the store's lock for its whole run, the file write included; any thread
// may call any method.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/contacts/card_code.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::contacts {

inline constexpr std::size_t kMaxCards = 5;
inline constexpr int kMintTries = 9;
inline constexpr std::string_view kTooManyCards =
    "this machine already has five contact codes; retire one first";
inline constexpr std::string_view kNoFreeCard = "no free contact code was found; try again";

struct Card {
  std::string code;       // "code"
  std::string label;      // "label", omit
  std::int64_t made = 0;  // "made": unix seconds
};
ZV_JSON_RECORD(Card);

// The file's bytes, and the codes of a file's bytes ("cards" null or missing: none).
std::string encodeCards(const std::vector<Card>& cards);
Result<std::vector<Card>> decodeCards(std::string_view bytes);

class CardStore {
 public:
  // `path` "" keeps the codes in memory only. `random` empty: the secure source.
  CardStore(std::string path, LogHook log, RandomSource random = {});

  // Reads the file: missing or empty leaves the store empty, unreadable contents are logged
  // and leave it empty too. Then, when no code is held, mints a first one without a prefix.
  void open(std::int64_t now);

  std::vector<Card> list() const;
  std::vector<std::string> codes() const;
  // Whether the typed code, normalised, is a live code.
  bool has(std::string_view typed) const;

  // Adds a code (prefix from `email` when given) with the trimmed label. Errors:
  // kTooManyCards with five codes held, kNoFreeCard when nine candidates all collided with
  // held codes, the random source's error.
  Result<Card> mint(std::string_view email, std::string_view label, std::int64_t now);
  bool revoke(std::string_view typed);
  bool relabel(std::string_view typed, std::string_view label);

  // Retires each code the signal reports as taken and mints a replacement with its label,
  // also for a code that is not held; logs each outcome.
  void replaceTakenCards(const std::vector<std::string>& taken, std::string_view email,
                         std::int64_t now);

 private:
  bool hasLocked(std::string_view code) const;
  Result<Card> mintLocked(std::string_view email, std::string_view label, std::int64_t now);
  void saveLocked() const;
  void log(const std::string& line) const;

  const std::string path_;
  const LogHook log_;
  const RandomSource random_;
  mutable std::mutex mu_;
  std::vector<Card> cards_;  // guarded by mu_; in creation order
};

}  // namespace zv::contacts
