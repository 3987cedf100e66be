// The keyring: the sealing keys other machines published, as the signal's "list" and "where"
// replies carried them, kept in "zarvane-keyring.json". Keys are stored as received and
// checked only when a line is sealed to them.
//
// An entry is usable for 30 days after it was last seen: every sighting of an unchanged key
// renews its time in memory, and the file is written when a key is new or changed, or when
// the stored time has fallen a day behind, so a key a machine keeps publishing never ages
// out. The table holds at most 512 entries; a full table drops entries older than 30 days and
// then, when still full, its oldest.
//
// File: {"keys": {"<peer id>": {"pub", "sig", "at"}}, "note": "..."}, indented by two
// spaces, 0600, written through the logged atomic write. Any thread may call any method; one
// lock guards the table and its writes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::heldmail {

inline constexpr std::int64_t kKeyLifeSeconds = 30 * 24 * 3600;
inline constexpr std::size_t kKeyringMax = 512;
inline constexpr std::string_view kKeyringNote =
    "Public sealing keys other machines published. Each is checked against its peer id before "
    "use.";

struct KnownKey {
  std::string pub;      // "pub": the published public key text
  std::string sig;      // "sig": the published signature text
  std::int64_t at = 0;  // "at": unix seconds when this pub and sig were last seen
};
ZV_JSON_RECORD(KnownKey);

// The file's bytes and their reading; a "keys" of null is an empty table.
std::string encodeKeyring(const std::map<std::string, KnownKey>& keys);
Result<std::map<std::string, KnownKey>> decodeKeyring(std::string_view bytes);

class Keyring {
 public:
  // Reads the file at `path` ("" keeps the keyring in memory only). A missing, empty or
  // unreadable file leaves the keyring empty, without a message.
  void load(std::string path, LogHook log = {});

  // Remembers a published key; nothing happens unless all three texts are non-empty.
  void learn(std::string_view peer, std::string_view pub, std::string_view sig, std::int64_t now);

  struct Published {
    std::string pub, sig;
  };
  // The key of a peer seen within the last 30 days.
  std::optional<Published> get(std::string_view peer, std::int64_t now) const;

  std::size_t size() const;

 private:
  void sweepLocked(std::int64_t now);
  // Writes the table (renewed times included) and notes what the file now holds.
  void saveLocked();

  mutable std::mutex mu_;
  std::string path_;                            // guarded by mu_
  LogHook log_;                                 // guarded by mu_: for a failed write
  std::map<std::string, KnownKey> keys_;        // guarded by mu_
  std::map<std::string, std::int64_t> stored_;  // guarded by mu_: each entry's time in the file
};

}  // namespace zv::heldmail
