/*
 * Holds the contact codes in a vector and writes the whole list to the file after each change.
 * Call open() before any change: a change made earlier would be saved over codes that had not been
 * read yet. The public methods that take a typed code normalise it, lock mu_ and work on cards_;
 * methods ending in Locked expect the lock to be held already. replaceTakenCards is built from the
 * public methods and locks step by step.
 */
#include "client/contacts/cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/configfile/configfile.h"
#include "core/json/record.h"
#include "core/redact/redact.h"
#include "core/text/space.h"

namespace zv::contacts {
namespace {

// A state file larger than this is not read.
constexpr std::size_t kMaxFileBytes = std::size_t(16) << 20;

struct CardsFile {
  std::vector<Card> cards;  // "cards"
};
ZV_JSON_RECORD(CardsFile);

std::string shown(std::string_view code) { return redact::Code("contact", code); }

std::string labelNote(std::string_view label) {
  if (text::trimSpace(label).empty()) return "";
  return fmt::format(" ({})", label);
}

}  // namespace

ZV_RECORD_FIELDS(Card) {
  v("code", r.code, json::kAlways);
  v("label", r.label, json::kOmitEmpty);
  v("made", r.made, json::kAlways);
}
ZV_JSON_RECORD_IMPL(Card)

namespace {
ZV_RECORD_FIELDS(CardsFile) { v("cards", r.cards, json::kAlways); }
ZV_JSON_RECORD_IMPL(CardsFile)
}  // namespace

std::string encodeCards(const std::vector<Card>& cards) {
  return json::MarshalIndent(toJson(CardsFile{cards}));
}

Result<std::vector<Card>> decodeCards(std::string_view bytes) {
  CardsFile f;
  if (auto st = json::unmarshal(bytes, f); !st) return std::move(st).error();
  return std::move(f.cards);
}

CardStore::CardStore(std::string path, LogHook log, RandomSource random)
    : path_(std::move(path)),
      log_(std::move(log)),
      random_(random ? std::move(random) : secureRandom()) {}

void CardStore::log(const std::string& line) const {
  if (log_) log_(line);
}

void CardStore::open(std::int64_t now) {
  {
    std::lock_guard lock(mu_);
    if (!path_.empty()) {
      auto bytes = configfile::Read(path_, kMaxFileBytes);
      if (bytes && !bytes->empty()) {
        if (auto cards = decodeCards(configfile::StripBOM(*bytes))) {
          cards_ = std::move(*cards);
        } else {
          // The log hook runs with mu_ held here, so it must not call back into the store.
          log(fmt::format("[card] the saved contact codes could not be read ({}); starting empty",
                          cards.error().text));
        }
      }
    }
    // Loaded codes end the start here. Otherwise the block closes first to release mu_, because
    // mint() locks it again and std::mutex is not recursive.
    if (!cards_.empty()) return;
  }
  auto first = mint("", "", now);
  if (first) {
    log("[card] first run: made this machine's first code, " + shown(first->code));
  } else {
    log("[card] could not create the first contact code: " + first.error().text);
  }
}

std::vector<Card> CardStore::list() const {
  std::lock_guard lock(mu_);
  return cards_;
}

std::vector<std::string> CardStore::codes() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : cards_) out.push_back(c.code);
  return out;
}

bool CardStore::hasLocked(std::string_view code) const {
  return std::any_of(cards_.begin(), cards_.end(), [&](const Card& c) { return c.code == code; });
}

bool CardStore::has(std::string_view typed) const {
  const std::string code = normalizeCardCode(typed);
  std::lock_guard lock(mu_);
  // An empty normalised code is answered before the search, so "" or "--" never matches, even if
  // the file held an empty code.
  return !code.empty() && hasLocked(code);
}

Result<Card> CardStore::mint(std::string_view email, std::string_view label, std::int64_t now) {
  std::lock_guard lock(mu_);
  return mintLocked(email, label, now);
}

Result<Card> CardStore::mintLocked(std::string_view email, std::string_view label,
                                   std::int64_t now) {
  // The ">=" also covers a file loaded with more than five codes: nothing is added until enough
  // are retired to leave four.
  if (cards_.size() >= kMaxCards) return makeError(Errc::kExists, std::string(kTooManyCards));
  for (int i = 0; i < kMintTries; ++i) {
    auto code = newCardCode(email, random_);
    if (!code) return std::move(code).error();
    // Only clashes with this machine's own codes show here; a code held elsewhere comes to light
    // through replaceTakenCards.
    if (hasLocked(*code)) continue;
    Card card{*code, std::string(text::trimSpace(label)), now};
    cards_.push_back(card);
    saveLocked();
    return card;
  }
  return makeError(Errc::kExists, std::string(kNoFreeCard));
}

bool CardStore::revoke(std::string_view typed) {
  const std::string code = normalizeCardCode(typed);
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(cards_.begin(), cards_.end(), [&](const Card& c) { return c.code == code; });
  if (it == cards_.end()) return false;
  cards_.erase(it);
  saveLocked();
  return true;
}

bool CardStore::relabel(std::string_view typed, std::string_view label) {
  const std::string code = normalizeCardCode(typed);
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(cards_.begin(), cards_.end(), [&](const Card& c) { return c.code == code; });
  if (it == cards_.end()) return false;
  it->label = std::string(text::trimSpace(label));
  saveLocked();
  return true;
}

// list(), revoke() and mint() each lock mu_ themselves, so this must not run with it held, and
// other threads can act between the steps.
void CardStore::replaceTakenCards(const std::vector<std::string>& taken, std::string_view email,
                                  std::int64_t now) {
  for (const auto& reported : taken) {
    const std::string old = normalizeCardCode(reported);
    std::string label;
    // The label has to be copied before revoke() removes the card; for a code that is not held it
    // stays empty.
    for (const auto& c : list()) {
      if (c.code == old) {
        label = c.label;
        break;
      }
    }
    // Revoking first frees a place, so mint() can succeed with five codes held. A code that is not
    // held frees nothing, and mint() then fails when the store is full.
    revoke(old);
    auto fresh = mint(email, label, now);
    if (!fresh) {
      log(fmt::format("[card] {} belongs to another machine and could not be replaced: {}",
                      shown(old), fresh.error().text));
    } else {
      log(fmt::format("[card] {} already belongs to another machine; this machine's is now {}{}",
                      shown(old), shown(fresh->code), labelNote(label)));
    }
  }
}

// The caller holds mu_. The result of the write is dropped, so a failed write neither undoes the
// change in memory nor reaches the caller.
void CardStore::saveLocked() const {
  if (path_.empty()) return;
  (void)configfile::WriteLogged(
      "the contact codes", path_, encodeCards(cards_),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, log_);
}

}  // namespace zv::contacts
