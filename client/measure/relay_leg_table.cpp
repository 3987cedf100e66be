/*
 * Keeps what the relay holds do not store about each relay's leg: when it was measured, over what,
 * and how the probe of each wire went. The speeds themselves live in holds_, and views joins both
 * sides by base58 peer id. Results for relays that are not held are ignored. RelayLegBridge passes
 * calls on to the holds, the table and the measuring functions.
 */
#include "client/measure/relay_leg_table.h"

#include "core/proclog/proclog.h"

namespace zv::measure {

RelayLegTable::RelayLegTable(presence::RelayHolds& holds, const Clock& clock)
    : holds_(holds), clock_(clock) {}

// The caller must hold mu_. The held set is fetched anew on each call, so a relay that was just
// dropped counts as not held.
bool RelayLegTable::heldLocked(const std::string& id) const {
  return holds_.heldIDs().contains(id);
}

void RelayLegTable::setLeg(const libp2p::PeerId& relay, double up, double down) {
  holds_.setLeg(relay, up, down);
  std::lock_guard lock(mu_);
  const auto id = relay.toBase58();
  if (heldLocked(id)) extra_[id].legAt = clock_.now();
}

void RelayLegTable::setLegVia(const libp2p::PeerId& relay, std::string_view kind) {
  std::lock_guard lock(mu_);
  const auto id = relay.toBase58();
  if (heldLocked(id)) extra_[id].legVia = std::string(kind);
}

// A later probe of the same wire replaces the earlier entry whole, so a success with an empty err
// also clears an old failure.
void RelayLegTable::setLegProbe(const libp2p::PeerId& relay, std::string_view wire, std::string err,
                                double up, double down) {
  std::lock_guard lock(mu_);
  const auto id = relay.toBase58();
  if (heldLocked(id))
    extra_[id].probes[std::string(wire)] = {up, down, clock_.now(), std::move(err)};
}

std::vector<LegHoldView> RelayLegTable::views() {
  const auto rows = holds_.uiRows(nullptr);
  const auto legs = holds_.legByRelay();
  std::lock_guard lock(mu_);
  // Collects the extras worth keeping: with extras for A and B and rows for A and C, only A's
  // survive, and C is shown without any.
  std::map<std::string, Extra> kept;
  std::vector<LegHoldView> out;
  for (const auto& r : rows) {
    LegHoldView v;
    v.peer = r.peer;
    v.host = r.name;
    v.region = r.region;
    if (auto it = extra_.find(r.peer); it != extra_.end()) {
      v.legAt = it->second.legAt;
      v.legVia = it->second.legVia;
      v.probes = it->second.probes;
      kept.insert(*it);
    }
    // Rows and legs come from two separate calls, so a row without a leg is normal. Its speeds
    // keep their defaults and its time is blanked, so an old time never stands beside missing
    // speeds.
    if (auto it = legs.find(r.peer); it != legs.end()) {
      v.legUp = it->second.up;
      v.legDown = it->second.down;
    } else {
      v.legAt = {};  // the table holds no leg for this relay (a fresh hold)
    }
    out.push_back(std::move(v));
  }
  extra_ = std::move(kept);  // results leave with their hold
  return out;
}

std::vector<HeldRelay> RelayLegBridge::heldRelays() {
  std::vector<HeldRelay> out;
  for (auto& p : holds_.heldRelayInfos()) out.push_back({p.id, p.id.toBase58(), p.addrs});
  return out;
}

// The qualifier is needed: inside the class the plain name would find this method and not the free
// function.
bool RelayLegBridge::carryingFor(const HeldRelay& r) {
  return measure::carryingFor(host_, r.idText);
}

libp2p::Task<Result<OrdinaryLeg>> RelayLegBridge::measureOrdinary(const HeldRelay& r) {
  co_return co_await measureOneRelayLeg(ctx_, host_, r.id);
}

libp2p::Task<Result<LegSpeeds>> RelayLegBridge::measureOver(const HeldRelay& r,
                                                            std::string_view wire) {
  co_return co_await measureOneRelayLegOver(ctx_, r, wire);
}

void RelayLegBridge::setLeg(const HeldRelay& r, double up, double down) {
  table_.setLeg(r.id, up, down);
}
void RelayLegBridge::setLegVia(const HeldRelay& r, std::string_view kind) {
  table_.setLegVia(r.id, kind);
}
void RelayLegBridge::setLegProbe(const HeldRelay& r, std::string_view wire, std::string err,
                                 double up, double down) {
  table_.setLegProbe(r.id, wire, std::move(err), up, down);
}
void RelayLegBridge::log(std::string_view line) { proclog::Log(line); }

}  // namespace zv::measure
