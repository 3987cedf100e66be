// The relay-leg results beside the relay table: what the table itself does not keep (the
// wire of the ordinary leg, when it was measured, the latest probe of each wire), and the
// bridge that lets the measurement task work on the listener host and the relay table.
//
// Results exist only for relays with a hold: a store for a relay without one does nothing,
// and results of relays whose hold went away are dropped when the rows are built.
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/measure/relay_legs.h"
#include "client/presence/relay_holds.h"
#include "libp2p/host/host.h"

namespace zv::measure {

class RelayLegTable {
 public:
  explicit RelayLegTable(presence::RelayHolds& holds, const Clock& clock = systemClock());

  void setLeg(const libp2p::PeerId& relay, double up, double down);
  void setLegVia(const libp2p::PeerId& relay, std::string_view kind);
  void setLegProbe(const libp2p::PeerId& relay, std::string_view wire, std::string err, double up,
                   double down);
  // One view per hold, expired holds included.
  std::vector<LegHoldView> views();

 private:
  struct Extra {
    presence::WallClock::time_point legAt{};
    std::string legVia;
    std::map<std::string, LegProbe> probes;
  };
  bool heldLocked(const std::string& id) const;

  presence::RelayHolds& holds_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Extra> extra_;  // guarded by mu_; keyed by base58 peer id
};

// The measurement task's view of the listener: the host for the legs and probes, the relay
// table for the relays and the results.
class RelayLegBridge : public RelayLegDeps {
 public:
  RelayLegBridge(ContextPtr ctx, libp2p::Host& host, presence::RelayHolds& holds,
                 RelayLegTable& table)
      : ctx_(std::move(ctx)), host_(host), holds_(holds), table_(table) {}

  std::vector<HeldRelay> heldRelays() override;
  bool carryingFor(const HeldRelay& r) override;
  libp2p::Task<Result<OrdinaryLeg>> measureOrdinary(const HeldRelay& r) override;
  libp2p::Task<Result<LegSpeeds>> measureOver(const HeldRelay& r, std::string_view wire) override;
  void setLeg(const HeldRelay& r, double up, double down) override;
  void setLegVia(const HeldRelay& r, std::string_view kind) override;
  void setLegProbe(const HeldRelay& r, std::string_view wire, std::string err, double up,
                   double down) override;
  void log(std::string_view line) override;

 private:
  ContextPtr ctx_;
  libp2p::Host& host_;
  presence::RelayHolds& holds_;
  RelayLegTable& table_;
};

}  // namespace zv::measure
