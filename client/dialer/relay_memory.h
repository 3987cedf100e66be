// The relay memory (`zvRelayBook`): per contact, the relay last used toward it, and this
// machine's own region as last derived from relay probes. Kept in "zarvane-relays.json":
//   {"by": {"<listener id>": "<relay id>", ...}, "region": "<code>"}
// written whole (indented by two spaces, owner-only) after each change.
//
// A file that cannot be read or parsed leaves the book empty (the next change overwrites it);
// without a state folder the book works in memory only. At most kMaxContacts contacts are
// kept: the one noted longest ago (in this run; file order for those loaded) goes first.
// Thread-safe: one lock, held through a save so that saves never interleave.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "core/statedir/state_paths.h"

namespace zv::dialer {

inline constexpr std::string_view kRelayMemoryFile = "zarvane-relays.json";

class zvRelayBook {
 public:
  static constexpr std::size_t kMaxContacts = 1024;

  // Points the book at the state file and loads it; only the first call does anything.
  void load(const StatePaths& paths);
  // The relay last used toward the contact (trimmed); "" when none.
  std::string get(std::string_view listener) const;
  // Both trimmed; nothing for an empty one or an unchanged value; else stores and saves.
  void note(std::string_view listener, std::string_view relay);
  // Normalised; nothing when empty or unchanged; else stores and saves.
  void noteRegion(std::string_view region);
  std::string region() const;
  std::size_t contacts() const;

 private:
  void saveLocked();
  void rememberLocked(const std::string& listener, const std::string& relay);

  mutable std::mutex mu_;
  bool loaded_ = false;                    // guarded by mu_
  std::string path_;                       // guarded by mu_; "" until loaded (no saves)
  std::map<std::string, std::string> by_;  // guarded by mu_
  std::list<std::string> order_;           // guarded by mu_; least recently noted first
  std::string region_;                     // guarded by mu_
};

}  // namespace zv::dialer
