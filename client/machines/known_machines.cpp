/*
 * Remembers peers by their id text in two tables, each behind its own lock. note fills the machine
 * table, which list and addrInfoOf read; expired records go when list runs or when note finds the
 * table large. Both readers copy under the lock and sort or parse after releasing it. The set of
 * removed peers only grows, so an id noted once stays noted.
 */
#include "client/machines/known_machines.h"

#include <algorithm>

#include "core/text/space.h"

namespace zv::machines {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string trimmed(std::string_view s) { return std::string(text::trimBytes(s, kBlanks)); }

}  // namespace

knownMachineStore::knownMachineStore(const Clock& clock) : clock_(clock) {}

void knownMachineStore::note(std::string_view peerId, std::string_view hostname,
                             std::vector<std::string> addrs) {
  const std::string id = trimmed(peerId);
  if (id.empty()) return;
  const std::int64_t now = unixSeconds(clock_.now());
  std::lock_guard lock(mu_);
  // Only expired records go, so the table can still grow past kSweepAt while its records are
  // recent.
  if (by_.size() >= kSweepAt) sweepLocked(now);
  // Creates an empty record for a new id; for a known one, the checks below leave old values in
  // place.
  knownMachine& m = by_[id];
  m.PeerID = id;
  if (std::string host = trimmed(hostname); !host.empty()) m.Hostname = std::move(host);
  if (!addrs.empty()) m.Addrs = std::move(addrs);
  m.LastSeen = now;
}

void knownMachineStore::sweepLocked(std::int64_t now) {
  // A record exactly 7776000 seconds old stays; one second more and it goes.
  std::erase_if(by_,
                [now](const auto& kv) { return now - kv.second.LastSeen > kForgetAfter.count(); });
}

std::vector<knownMachine> knownMachineStore::list() {
  std::vector<knownMachine> out;
  {
    std::lock_guard lock(mu_);
    sweepLocked(unixSeconds(clock_.now()));
    out.reserve(by_.size());
    for (const auto& [id, m] : by_) out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const knownMachine& a, const knownMachine& b) {
    return a.LastSeen != b.LastSeen ? a.LastSeen > b.LastSeen : a.PeerID < b.PeerID;
  });
  // The list is sorted newest first, so the cut takes the oldest.
  if (out.size() > kListLimit) out.resize(kListLimit);
  return out;
}

std::pair<std::optional<PeerAddrInfo>, std::string> knownMachineStore::addrInfoOf(
    std::string_view peerId) const {
  knownMachine m;
  {
    std::lock_guard lock(mu_);
    auto it = by_.find(std::string(peerId));
    if (it == by_.end()) return {std::nullopt, ""};
    m = it->second;
  }
  if (m.Addrs.empty()) return {std::nullopt, ""};
  auto id = libp2p::PeerId::parse(m.PeerID);
  if (!id) return {std::nullopt, ""};
  PeerAddrInfo info{*id, {}};
  for (const auto& text : m.Addrs) {
    // A text that does not parse is skipped, so one bad address does not cost the others.
    if (auto a = libp2p::Multiaddr::parse(text)) info.addrs.push_back(std::move(*a));
  }
  if (info.addrs.empty()) return {std::nullopt, ""};
  return {std::move(info), m.Hostname};
}

std::size_t knownMachineStore::size() const {
  std::lock_guard lock(mu_);
  return by_.size();
}

bool removedStore::note(const libp2p::PeerId& peer) { return note(peer.toBase58()); }

bool removedStore::note(std::string_view peerId) {
  if (peerId.empty()) return false;
  std::lock_guard lock(mu_);
  // second is true only when the id was not in the set yet.
  return ids_.emplace(peerId).second;
}

bool removedStore::noteFor(std::string_view peerId) const {
  std::lock_guard lock(mu_);
  return ids_.find(peerId) != ids_.end();
}

}  // namespace zv::machines
