// `listCirclePeers`: the peer list the user interface polls. One registry "list" covers every
// circle of this machine (its own room first, then the rooms of its own devices); the own
// devices and contacts the list did not return are asked about with "where"; then the
// allowlist users and own devices not seen yet are added from local knowledge, and local
// names are applied. Without a signal the rows of local knowledge alone come back, unsorted.
//
// A registry that refuses the list ("ok" false) is taken as a passing refusal: the rows of the
// last good list stand in for it (none before the first), so the list does not empty itself.
//
// Every collaborator is a blocking function; the HTTP handlers call in on their own threads.
// Any thread may call any method; the last good rows have their own lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/peers/peer_rows.h"
#include "core/base/clock.h"
#include "core/base/result.h"

namespace zv::peers {

using Deadline = std::chrono::steady_clock::time_point;

struct PeerListDeps {
  // One registry exchange with the current signal (tenant and app are filled in). The error
  // text "not connected to a signal yet" means no signal is known.
  std::function<Result<wire::RegistryResp>(wire::RegistryReq, Deadline)> ask;
  // "where" about these peers: the entries with valid ids, each learned; none on failure.
  std::function<std::vector<wire::RegistryListEntry>(std::vector<std::string>, Deadline)> where;
  // Learns a listed entry (its addresses for an hour, its sealing key, its seen address).
  std::function<void(const wire::RegistryListEntry&)> learn;
  std::function<std::string()> self;    // this machine's peer id
  std::function<std::string()> roomId;  // the current circle id; "" without one
  // The signal's roster of the account (may be empty).
  std::function<std::vector<wire::RosterEntry>()> roster;
  // The account's machine rows (a JSON array), or null when there are none to read.
  std::function<json::Json(Deadline)> machines;
  // Whether an account machine row's bind signature holds.
  std::function<bool(const json::Json&)> verifies;
  std::function<std::vector<access::AuthUser>()> users;
  std::function<std::set<std::string>()> leftAccount;
  std::function<std::int64_t(std::string_view)> unread;
  std::function<std::string(std::string_view)> nickname;
  const Clock& clock;
};

class PeerList {
 public:
  static constexpr std::chrono::seconds kListLimit{15};

  explicit PeerList(PeerListDeps d) : d_(std::move(d)) {}

  // The sorted rows; nullopt for "peers": null (nothing to show and nothing known). Errors:
  // those of the registry exchange.
  Result<std::optional<std::vector<circlePeer>>> list(Deadline deadline);
  PeerGroups groups(Deadline deadline);
  // `rememberedPeers`: local knowledge alone, in merge order.
  std::vector<circlePeer> remembered(Deadline deadline);

 private:
  LocalFacts localFacts();

  PeerListDeps d_;
  std::mutex mu_;
  std::vector<wire::RegistryListEntry> lastGood_;  // guarded by mu_
};

}  // namespace zv::peers
