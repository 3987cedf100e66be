// Who uses this machine and how much: per user of the allowlist, whether the user is
// connected now, since when, when last seen, how long the last session lasted, how many
// sessions there were and the bytes moved ("up": sent by the peer to this machine, "down":
// sent by this machine). In memory only; every method takes the one lock for its whole run
// and may be called from any thread.
//
// A peer stays noted while any of its connections is open: its user's session ends when
// the peer's last connection closes, not its first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/json/json_fwd.h"
#include "libp2p/host/host.h"

namespace zv::stats {

struct peerStat {
  int Conns = 0;  // peers noted under the user
  bool Connected = false;
  std::int64_t Since = 0;     // unix seconds; 0 while not connected
  std::int64_t LastSeen = 0;  // unix seconds the last session ended
  std::int64_t LastFor = 0;   // seconds of the last session (of the current one in a snapshot)
  std::uint64_t Up = 0, Down = 0;
  int Sessions = 0;  // finished sessions
  friend bool operator==(const peerStat&, const peerStat&) = default;
};

// The record's JSON form: "connected", "since", "last_seen", "last_for" (each left out when
// 0), "up", "down", "sessions".
json::Json toJson(const peerStat& s);

class peerStats {
 public:
  using UnixNow = std::function<std::int64_t()>;
  explicit peerStats(UnixNow now = {});

  // A connection of `peer` opened; `user` is the user it counts for (may be empty).
  void noteConn(const std::string& peer, const std::string& user);
  // The peer proved to be `user` (the authorisation handshake, or a byte count).
  void resolveConn(const std::string& peer, const std::string& user);
  // A connection of `peer` closed.
  void dropConn(const std::string& peer);
  void addBytes(const std::string& user, std::uint64_t up, std::uint64_t down);
  std::map<std::string, peerStat> Snapshot() const;

 private:
  struct Note {
    std::string user;
    int open = 0;  // open connections of the peer
  };
  void openSession(const std::string& user);   // mu_ held
  void closeSession(const std::string& user);  // mu_ held

  const UnixNow now_;
  mutable std::mutex mu_;
  std::map<std::string, peerStat> by_;  // guarded by mu_
  std::map<std::string, Note> conns_;   // guarded by mu_; by peer id
};

// Feeds `stats` from the host's connection events; `userFor` gives the user id a peer
// counts for right now. Returns the subscription token.
std::uint64_t watchPeerConnections(libp2p::Host& host, peerStats& stats,
                                   std::function<std::string(const libp2p::PeerId&)> userFor);

}  // namespace zv::stats
