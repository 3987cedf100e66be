/*
 * Turns connection events into sessions per user, using two maps under one lock. conns_ ties a
 * peer to its user and counts the peer's open connections; by_ counts the peers noted under a
 * user. The first peer of a user opens the session and the last one to leave closes it, so several
 * devices of one user make one session. Snapshot works on copies and fills in the running time
 * there.
 */
#include "client/stats/peer_stats.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace zv::stats {

json::Json toJson(const peerStat& s) {
  json::Json j{{"connected", s.Connected}};
  if (s.Since != 0) j["since"] = s.Since;
  if (s.LastSeen != 0) j["last_seen"] = s.LastSeen;
  if (s.LastFor != 0) j["last_for"] = s.LastFor;
  j["up"] = s.Up;
  j["down"] = s.Down;
  j["sessions"] = s.Sessions;
  return j;
}

peerStats::peerStats(UnixNow now)
    : now_(now ? std::move(now) : UnixNow([] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      })) {}

void peerStats::openSession(const std::string& user) {
  auto& s = by_[user];
  ++s.Conns;
  // A second peer of a connected user only raises Conns; Since keeps the start of the first.
  if (!s.Connected) {
    s.Connected = true;
    s.Since = now_();
  }
}

void peerStats::closeSession(const std::string& user) {
  auto& s = by_[user];
  if (s.Conns > 0) --s.Conns;
  if (s.Conns <= 0 && s.Connected) {
    const std::int64_t t = now_();
    s.Connected = false;
    s.LastSeen = t;
    if (s.Since > 0) s.LastFor = t - s.Since;
    ++s.Sessions;
    s.Since = 0;
  }
}

void peerStats::noteConn(const std::string& peer, const std::string& user) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  if (it != conns_.end()) {
    // A further connection ignores `user`: the peer stays under its first one until resolveConn
    // moves it.
    ++it->second.open;
    return;
  }
  conns_[peer] = Note{user, 1};
  if (!user.empty()) openSession(user);
}

void peerStats::resolveConn(const std::string& peer, const std::string& user) {
  if (user.empty()) return;
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  int open = 0;
  if (it != conns_.end()) {
    // Without this return a repeated proof would raise Conns again, and the single closeSession at
    // the last drop would not end the session.
    if (it->second.user == user) return;
    open = it->second.open;
    if (!it->second.user.empty()) closeSession(it->second.user);
  }
  // Keeps the open count across the change of user. A peer not noted yet starts at 0, so a
  // noteConn that follows brings it to 1.
  conns_[peer] = Note{user, open};
  openSession(user);
}

void peerStats::dropConn(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  if (it == conns_.end()) return;
  if (--it->second.open > 0) return;
  // Taken out before the erase, which destroys the note.
  std::string user = std::move(it->second.user);
  conns_.erase(it);
  if (!user.empty()) closeSession(user);
}

void peerStats::addBytes(const std::string& user, std::uint64_t up, std::uint64_t down) {
  if (user.empty() || (up == 0 && down == 0)) return;
  std::lock_guard lock(mu_);
  // Creates the record when the user is new, so bytes can appear for a user who has no session.
  auto& s = by_[user];
  s.Up += up;
  s.Down += down;
}

std::map<std::string, peerStat> peerStats::Snapshot() const {
  std::lock_guard lock(mu_);
  const std::int64_t t = now_();
  std::map<std::string, peerStat> out;
  for (const auto& [user, s] : by_) {
    peerStat c = s;
    if (!c.Connected) {
      c.Since = 0;
    } else {
      // The stored LastFor is that of the last finished session; a connected user's copy shows the
      // running one instead.
      c.LastFor = c.Since > 0 ? t - c.Since : 0;
    }
    out.emplace(user, c);
  }
  return out;
}

// The callbacks keep a reference to `stats`, so it must outlive the subscription. With an empty
// `userFor` a peer counts under its own id.
std::uint64_t watchPeerConnections(libp2p::Host& host, peerStats& stats,
                                   std::function<std::string(const libp2p::PeerId&)> userFor) {
  libp2p::Notifiee n;
  n.connected = [&stats, userFor](const libp2p::ConnectionPtr& c) {
    const auto& peer = c->remotePeer();
    stats.noteConn(peer.toBase58(), userFor ? userFor(peer) : peer.toBase58());
  };
  n.disconnected = [&stats](const libp2p::ConnectionPtr& c) {
    stats.dropConn(c->remotePeer().toBase58());
  };
  return host.subscribe(std::move(n));
}

}  // namespace zv::stats
