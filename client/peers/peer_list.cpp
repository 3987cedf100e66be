/*
 * Builds the rows in widening steps: groups from the roster, machine rows and users, then the
 * registry's list, then a lookup of known peers the list lacked, then local rows. Each step skips
 * peers already present, so the earliest source shapes a row. The groups come first because they
 * supply the rooms to ask for and the kinds. Only the last good list is kept between calls.
 */
#include "client/peers/peer_list.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/presence/signal_ask.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::peers {

LocalFacts PeerList::localFacts() {
  LocalFacts f;
  if (d_.users) f.users = d_.users();
  f.self = d_.self();
  f.now = unixSeconds(d_.clock.now());
  if (d_.leftAccount) f.leftAccount = d_.leftAccount();
  f.unread = d_.unread;
  f.nickname = d_.nickname;
  return f;
}

PeerGroups PeerList::groups(Deadline deadline) {
  return circleGroups(d_.roster ? d_.roster() : std::vector<wire::RosterEntry>{},
                      d_.machines ? d_.machines(deadline) : json::Json(), d_.verifies,
                      d_.users ? d_.users() : std::vector<access::AuthUser>{});
}

std::vector<circlePeer> PeerList::remembered(Deadline deadline) {
  if (!d_.users) return {};
  const PeerGroups g = groups(deadline);
  return mergeKnownPeers({}, g, localFacts());
}

Result<std::optional<std::vector<circlePeer>>> PeerList::list(Deadline deadline) {
  // The cap covers the whole call: time spent fetching machine rows comes out of what the later
  // exchanges have left.
  deadline = std::min(deadline, std::chrono::steady_clock::now() + kListLimit);
  const PeerGroups g = groups(deadline);
  const std::string self = d_.self();
  const std::string room = d_.roomId ? d_.roomId() : std::string();
  wire::RegistryReq req;
  req.cmd = "list";
  req.room = room;
  if (!room.empty()) req.rooms.push_back(room);
  for (const auto& r : g.rooms) {
    if (r != room) req.rooms.push_back(r);
  }
  auto resp = d_.ask(std::move(req), deadline);
  if (!resp) {
    // Having no signal is the one failure answered with local rows; other errors go to the caller,
    // even when a good list is kept.
    if (resp.error().text == presence::kNoSignalYet) {
      auto rows = mergeKnownPeers({}, g, localFacts());
      if (rows.empty()) return std::optional<std::vector<circlePeer>>();
      return std::optional<std::vector<circlePeer>>(std::move(rows));
    }
    return std::move(resp).error();
  }
  std::vector<wire::RegistryListEntry> entries;
  {
    // The entries are copied out so that the callbacks below run without the lock.
    std::lock_guard lock(mu_);
    if (resp->ok) lastGood_ = resp->listeners;
    entries = lastGood_;
  }
  const WallTime now = d_.clock.now();
  std::vector<circlePeer> rows;
  std::set<std::string> listed;
  for (const auto& e : entries) {
    if (e.peer == self || !libp2p::PeerId::parse(e.peer)) continue;
    // Rows replayed after a refusal are not learned, since the registry did not just confirm them.
    if (resp->ok && d_.learn) d_.learn(e);
    listed.insert(e.peer);
    rows.push_back(rowOfEntry(e, "", g, now, d_.unread));
  }
  // Own devices and contacts the list did not return.
  std::vector<std::string> missing;
  for (const auto* set : {&g.own, &g.contacts}) {
    for (const auto& id : *set) {
      if (id.empty() || id == self || listed.contains(id)) continue;
      // An id can be both an own device and a contact, and should be asked about once.
      if (std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(id);
    }
  }
  if (!missing.empty() && d_.where) {
    for (const auto& e : d_.where(std::move(missing), deadline)) {
      if (e.peer == self || !libp2p::PeerId::parse(e.peer) || listed.contains(e.peer)) continue;
      listed.insert(e.peer);
      auto host = g.hostNames.find(e.peer);
      rows.push_back(
          rowOfEntry(e, host != g.hostNames.end() ? host->second : "", g, now, d_.unread));
    }
  }
  rows = mergeKnownPeers(std::move(rows), g, localFacts());
  sortPeers(rows);
  return std::optional<std::vector<circlePeer>>(std::move(rows));
}

}  // namespace zv::peers
