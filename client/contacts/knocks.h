// The knocks this machine received and has not answered yet, in memory only (a restart
// forgets them and the refusals). A knock waits until the owner accepts or refuses it, or
// until it is 7 days old; at most 50 wait at once, and a knock from a 51st peer pushes out
// the one with the oldest request time. A peer's knocks less than 3 s apart count once, and
// a peer the owner refused is not recorded again for 7 days. Names, OS labels and codes over
// 160 bytes are kept cut, with "..." after them.
//
// Any thread may call any method; one lock guards the three tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_fwd.h"

namespace zv::contacts {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kMaxKnocks = 50;
inline constexpr std::chrono::seconds kKnockRepeat{3};
inline constexpr std::chrono::seconds kKnockLife{7 * 24 * 3600};

struct Knock {
  std::string peer;     // "peer": the knocker's peer id
  std::string name;     // "name", omit: the name it gave, trimmed
  std::string os;       // "os", omit: the OS label it gave, trimmed
  std::string code;     // "code", omit: the contact code used
  std::int64_t at = 0;  // "at": the request time, unix seconds
  // "unverified_name", omit: the knock came through the signal, whose copy is signed over
  // everything but the name and the OS label, so these may not be what the knocker sent.
  bool unverifiedName = false;
};
ZV_JSON_RECORD(Knock);

class KnockStore {
 public:
  struct Request {
    std::string peer, name, os, code;
    std::int64_t at = 0;  // the request time, unix seconds
    bool unverifiedName = false;
  };
  // Records a knock received at `now`. False when it was not recorded: a repeat within 3 s,
  // or a peer refused in the last 7 days.
  bool record(WallTime now, Request req);

  // Pending knocks, newest request time first.
  std::vector<Knock> list() const;
  // The request time of a peer's pending knock.
  std::optional<std::int64_t> pendingSince(std::string_view peer) const;
  // Removes and returns a peer's pending knock.
  std::optional<Knock> take(std::string_view peer);
  // Remembers that the owner refused the peer.
  void refuse(std::string_view peer, WallTime now);

 private:
  void sweepLocked(WallTime now);

  mutable std::mutex mu_;
  std::map<std::string, Knock> pending_;       // guarded by mu_
  std::map<std::string, WallTime> lastKnock_;  // guarded by mu_
  std::map<std::string, WallTime> refusedAt_;  // guarded by mu_
};

}  // namespace zv::contacts
