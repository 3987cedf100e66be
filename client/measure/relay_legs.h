// Relay-leg measurement: the throughput between this listener and each relay it holds a
// reservation on, over the listener host's own connection (the ordinary leg) and over each
// other wire through a throw-away probe host (see leg_probe.h).
//
// The pieces, each testable on its own:
//   LegSchedule      the waits between passes (first pass after 25 s; 900 s after a pass
//                    that measured something; 20, 40 ... 1280 s after empty passes; at most
//                    20 s when a relay was skipped because another measurement ran)
//   LegKick          the wake channel: holds at most one pending signal, senders never wait
//   runLegPass       one pass over the held relays, through the narrow RelayLegDeps
//   measureRelayLegs the task: passes and waits until the context ends
//   legRows          the rows of "/api/peers/relaylegs" from the holds' leg fields
//
// The measurement gate is held for one relay's ordinary leg and probes and is released on
// every way out of that measurement (error, success, cancellation, destruction of the task).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/measure/leg_probe.h"
#include "client/measure/measure_gate.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/runtime/wake_event.h"
#include "libp2p/net/stream.h"

namespace zv::measure {

using namespace std::chrono_literals;

inline constexpr std::string_view kRelayLegLabel = "relay-leg";

// The waits of the measurement task. Pure: the caller counts and waits.
class LegSchedule {
 public:
  static constexpr std::chrono::seconds kFirstPass = 25s;
  static constexpr std::chrono::seconds kAfterResults = 900s;
  static constexpr std::chrono::seconds kFirstBackoff = 20s;
  static constexpr std::chrono::seconds kSkippedWait = 20s;

  // The wait after a pass that measured `measured` relays and skipped `skipped` for the
  // gate; also moves the back-off on.
  std::chrono::seconds afterPass(int measured, int skipped);
  std::chrono::seconds backoff() const { return backoff_; }

 private:
  std::chrono::seconds backoff_ = kFirstBackoff;
};

// A channel of capacity one that carries no data. A kick also wakes a task waiting on
// wakeup(), so the measurement waits without polling.
class LegKick {
 public:
  // Puts a signal unless one is pending; never waits.
  void kick();
  // Takes the pending signal, if any; never waits.
  bool take();
  WakeEvent& wakeup() { return wake_; }

 private:
  std::mutex mu_;
  bool pending_ = false;  // guarded by mu_
  WakeEvent wake_;
};

struct OrdinaryLeg {
  std::string remoteAddr;  // of the connection that carried the test
  LegSpeeds speeds;
};

// What a pass needs from the listener; implemented over the host and the relay table.
struct RelayLegDeps {
  virtual ~RelayLegDeps() = default;
  virtual std::vector<HeldRelay> heldRelays() = 0;
  virtual bool carryingFor(const HeldRelay& r) = 0;
  virtual libp2p::Task<Result<OrdinaryLeg>> measureOrdinary(const HeldRelay& r) = 0;
  virtual libp2p::Task<Result<LegSpeeds>> measureOver(const HeldRelay& r,
                                                      std::string_view wire) = 0;
  virtual void setLeg(const HeldRelay& r, double up, double down) = 0;
  virtual void setLegVia(const HeldRelay& r, std::string_view kind) = 0;
  virtual void setLegProbe(const HeldRelay& r, std::string_view wire, std::string err, double up,
                           double down) = 0;
  virtual void log(std::string_view line) = 0;
};

struct PassCounts {
  int measured = 0, skipped = 0;
};

// One pass. `measured` is the task's set of relays measured at least once.
libp2p::Task<PassCounts> runLegPass(ContextPtr ctx, RelayLegDeps& deps, measureGate& gate,
                                    std::set<std::string>& measured, bool kicked);

// How the task waits; the real one sleeps, tests record.
enum class WaitEnd { kElapsed, kWoken, kCancelled };
struct LegWaiter {
  virtual ~LegWaiter() = default;
  // Waits for `d`, a kick or the end of ctx. A kick is taken from the channel.
  virtual libp2p::Task<WaitEnd> wait(ContextPtr ctx, std::chrono::seconds d, LegKick& kick) = 0;
};
// Waits on the kick's wake event: ends at once on a kick or the end of ctx.
std::unique_ptr<LegWaiter> wakeableWaiter();

// The task; returns when ctx ends.
libp2p::Task<void> measureRelayLegs(ContextPtr ctx, RelayLegDeps& deps, measureGate& gate,
                                    LegKick& kick, LegWaiter& waiter);

// The ordinary leg on an opened stream: timed when the stream agreed on the timed protocol,
// sized (2 MiB each way) otherwise. The stream is reset when `limit` runs out or ctx ends
// first, and closed on every way out.
libp2p::Task<Result<LegSpeeds>> measureLegOnStream(ContextPtr ctx, libp2p::StreamPtr s,
                                                   std::chrono::nanoseconds limit);

// The ordinary leg to `relay` over the host's own connection (dialled when there is none):
// the timed protocol first, the sized one second; 90 s at most.
libp2p::Task<Result<OrdinaryLeg>> measureOneRelayLeg(ContextPtr ctx, libp2p::Host& host,
                                                     libp2p::PeerId relay);

// True when one of the host's connections is relayed through `relay`.
bool carryingFor(const libp2p::Host& host, const std::string& relayBase58);

// The leg fields of one hold, as the relay table keeps them.
struct LegProbe {
  double up = 0, down = 0;
  std::chrono::system_clock::time_point at{};
  std::string err;
};
struct LegHoldView {
  std::string peer, host, region;
  double legUp = 0, legDown = 0;
  std::chrono::system_clock::time_point legAt{};
  std::string legVia;
  std::map<std::string, LegProbe> probes;
};

// The rows of the relay-legs route, sorted by region, then host.
nlohmann::ordered_json legRows(const std::vector<LegHoldView>& holds);

// The route's answer: {"legs": []} without a table; else the rows and "measuring", which is
// true when `measureParam` is exactly "1" and a kick channel exists (then it is kicked).
nlohmann::ordered_json relayLegsAnswer(const std::vector<LegHoldView>* holds, LegKick* kick,
                                       std::string_view measureParam);

}  // namespace zv::measure
