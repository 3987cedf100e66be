// The dialer (`dialerApp`): the half of the process that opens outbound paths toward one
// listener, the aimed one. Each path is a libp2p host of its own with its own identity key
// ("path-<name>.key" in the state folder) and transports (see path_host.h), so that every
// kind of route is held and measured on its own.
//
// Its background work, started by start(), runs in a task group of its own:
//  - the lookup loop: finds the signal once (retrying every 10 s), then lists the active
//    listeners every 30 s (at once when a path asks), and aims the paths at the pinned
//    listener or, without a pin, at the first one listed that has not removed this device
//    and is not this machine;
//  - one maintainer per path: keeps the path's host connected to the aimed listener over the
//    addresses that suit it (a pass every 10 s, 1 s while no listener is aimed), applies the
//    relay pin and moves to a nearer relay, and on the nat path works toward a direct
//    connection (direct dials, re-punch bursts, the punch gate);
//  - the pre-warm of the nat path: connects it to the signal early so its host learns its
//    public address and can hole punch before the first listener;
//  - one probe stream per path (probes.h);
//  - relay probing (a TCP connect to every known relay every 600 s, 20 s after an empty pass)
//    and the authorisation warm-up after each change of the aimed listener.
//
// The authorisation warm-up proves this machine's identity only toward a listener the user
// picked (the pinned one), never toward one the lookup chose on its own.
//
// Every table it keeps is bounded (relay_knowledge.h); the paths are fixed once
// setupPaths() returned and are read without a lock; everything else is guarded by the lock
// of its own record. Destroying the dialer stops and joins its tasks, then closes the hosts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/authnet/auth_dialer.h"
#include "client/dialer/path_channel.h"
#include "client/dialer/path_host.h"
#include "client/dialer/relay_knowledge.h"
#include "client/presence/peer_addrs.h"
#include "client/presence/signal_discovery.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/proclog/proclog.h"
#include "core/runtime/blocking_pool.h"
#include "core/runtime/task_group.h"
#include "core/runtime/wake_event.h"
#include "core/session/session.h"
#include "core/statedir/state_paths.h"
#include "core/wire/signal_records.h"
#include "libp2p/host/host.h"
#include "p2p/base/byte_count.h"

namespace zv::dialer {

using presence::PeerAddrs;

inline constexpr std::chrono::seconds kLookupEvery{30};
inline constexpr std::chrono::seconds kPathPassEvery{10};
inline constexpr std::chrono::seconds kNoListenerWait{1};
inline constexpr std::chrono::seconds kConnectLimit{20};
inline constexpr std::chrono::seconds kDirectDialLimit{25};
inline constexpr std::chrono::seconds kPunchGateLimit{5};
inline constexpr std::chrono::milliseconds kPunchGatePoll{150};
inline constexpr std::chrono::seconds kPrewarmWindow{90};
inline constexpr std::chrono::seconds kRelayProbeEvery{600};
inline constexpr std::chrono::seconds kRelayProbeRetry{20};
inline constexpr std::chrono::seconds kRelayConnectLimit{5};
inline constexpr std::string_view kDCUtRProtocol = "/libp2p/dcutr";

// The settings of newDialerApp and setupPaths.
struct dialerConfig {
  std::string signalAddr;  // the -signal flag ("" when discovered through the web service)
  std::string webURL;      // the registry web service's base URL
  std::string tenant;
  std::string region;  // this machine's region
  std::int64_t probeSize = 16384;
  std::int64_t testSize = 104857600;
  int probeSlots = 1;
  std::string pathList;  // the -channels flag
};

// Which of the listener's addresses a path may dial, and how its connections stand.
struct AddrRules {
  std::function<std::vector<libp2p::Multiaddr>(std::string_view path, const PeerAddrs& listener)>
      dialAddrs;
  // The non-circuit, non-loopback addresses.
  std::function<std::vector<libp2p::Multiaddr>(const PeerAddrs& listener)> directAddrs;
};

// What the dialer remembers of machines between listings, and which removed this device.
struct MachineMemory {
  std::function<void(const std::string& peer, const std::string& hostname,
                     const std::vector<std::string>& addrs)>
      noteListed;
  // Drops records older than 90 days (called after each listing).
  std::function<void()> sweep;
  // The remembered addresses and host name of a machine; nullopt without usable addresses.
  std::function<std::optional<std::pair<PeerAddrs, std::string>>(const std::string& peer)>
      addrInfoOf;
  std::function<std::string(const std::string& peer)> hostnameOf;
  std::function<bool(const std::string& peer)> removed;
};

struct DialerDeps {
  libp2p::HostPtr control;  // the listener host: registry requests go through it
  Clock* clock = nullptr;   // the system clock when null
  StatePaths paths = StatePaths::system();
  TaskGroup* tasks = nullptr;        // the parent of the dialer's own group (required)
  BlockingPool* blocking = nullptr;  // where the signal discovery's web request runs (required)
  presence::WebGet webGet;           // empty: the program's HTTP client
  AddrRules addrs;
  MachineMemory machines;
  // Proves this machine's identity over a path; null: every protected stream is refused.
  std::shared_ptr<authnet::AuthDialer> auth;
  zvRelayBook* relayMemory = nullptr;  // may be null
  PathHostFactory makeHost;            // empty: newPathHost
  // Counts the bytes of the probe streams under their path's name (may be empty).
  p2p::PeerBytes countBytes;
};

// One active listener as the dialer uses it.
struct activeListenerEntry {
  PeerAddrs Info;
  std::string Hostname;
  std::map<std::string, std::int64_t> RelayRTT;
  std::map<std::string, wire::LegSpeed> RelayLeg;
};

class dialerApp {
 public:
  using AimState = session::RemotePeerState<PeerAddrs>;
  using SignalState = session::SignalPeerState<PeerAddrs>;

  // newDialerApp: builds the record; no path and no task yet.
  dialerApp(DialerDeps deps, dialerConfig cfg);
  ~dialerApp();
  dialerApp(const dialerApp&) = delete;
  dialerApp& operator=(const dialerApp&) = delete;

  // setupDialerPaths: one path per name of the list. Errors: "no valid paths in -paths %q",
  // "cannot create %q path host: ..." (the paths built before it stay).
  Status setupPaths();
  // The paths in configured order; fixed once setupPaths() returned.
  const std::vector<std::unique_ptr<pathChannel>>& paths() const { return paths_; }
  pathChannel* path(std::string_view name) const;
  std::vector<std::string> pathNames() const;

  // Starts the lookup loop, the nat pre-warm, the maintainers and the probe streams.
  void start();
  // Starts relay probing and the authorisation warm-up.
  void startRelayProbes();
  void startAuthWarmup();
  // Stops and joins the tasks (the destructor does it too).
  void stop();

  // --- the aimed listener ----------------------------------------------------------------
  void setPreferredListener(std::string id);
  std::string preferredListenerID() const;
  AimState& listenerState() { return listenerState_; }
  // The aimed listener; nullopt when none.
  std::optional<PeerAddrs> currentListener() const;
  std::string currentListenerIDString() const;
  // The current wake signal: a context cancelled when the aimed listener changes.
  ContextPtr listenerWakeChan();
  void wakeListenerWatchers();
  // Asks the lookup loop for a cycle now (one pending request is enough).
  void wakeLookup() { lookupWake_.notify(); }

  // --- the signal session ------------------------------------------------------------------
  SignalState::Snapshot_ currentSignalInfo() const { return signalState_.Snapshot(); }
  libp2p::Task<Status> ensureSignalDiscovered();
  libp2p::Task<Result<wire::RegistryResp>> registryRequest(wire::RegistryReq req);
  libp2p::Task<Result<std::vector<activeListenerEntry>>> listActiveListeners();
  // Aims the dialer from one listing.
  void applyListenerChoice(const std::vector<activeListenerEntry>& entries);
  // The request's host name and OS, filled where empty.
  wire::RegistryReq identifyDialer(wire::RegistryReq req) const;

  // --- paths -------------------------------------------------------------------------------
  bool pathStreamReady(const pathChannel& p, const libp2p::PeerId& listener) const;
  // The paths ready toward the aimed listener, in configured order.
  std::vector<pathChannel*> activePaths() const;
  bool waitingToPunch(pathChannel& p) const;
  // Opens a stream over one path, proving this machine's identity first unless the first
  // protocol is exempt. Errors: "<NAME> path missing", the handshake's, the stream's.
  libp2p::Task<Result<libp2p::StreamPtr>> openPathStream(ContextPtr ctx, std::string pathName,
                                                         libp2p::PeerId peer, std::string reason,
                                                         std::vector<std::string> protocols);

  // --- measurements --------------------------------------------------------------------------
  void clearMeasuredChannels();
  void clearOneMeasured(std::string_view name);
  std::string channelNote(std::string_view name) const;
  std::pair<double, double> channelSpeed(std::string_view name) const;
  bool setPathProbePaused(std::string_view name, bool paused);

  // --- relays ----------------------------------------------------------------------------
  RelayKnowledge& relays() { return relays_; }
  void noteRelayLegs(const std::string& listener, const std::map<std::string, std::int64_t>& rtt,
                     const std::map<std::string, wire::LegSpeed>& leg);
  // For each relay path that reaches the aimed listener through a relay, that relay; empty
  // without an aimed listener.
  std::map<std::string, std::string> liveRelayByChannel() const;
  // The relay leg of the named path's connection to the aimed listener; "" when it is not
  // relayed, or for an unknown path.
  std::string relayLegOf(std::string_view pathName) const;
  // The aimed listener's own leg speed to the relay `pathName` goes through; (0, 0) otherwise.
  std::pair<double, double> relayLegListener(std::string_view pathName) const;
  void enforceRelayPin(pathChannel& p, const libp2p::PeerId& listener);
  void enforceRelayPreference(pathChannel& p, const PeerAddrs& listener);
  // One pass over the known relays; how many were measured.
  libp2p::Task<int> probeRelaysOnce(ContextPtr ctx);

  // The authorisation cache's note for a path and listener ("" without a handshake).
  std::string authCacheNote(std::string_view pathName, const libp2p::PeerId& peer) const;

  Clock& clock() const { return clock_; }
  const dialerConfig& config() const { return cfg_; }
  TaskGroup& tasks() { return *tasks_; }

 private:
  friend class DialerTasks;
  libp2p::Task<void> lookupLoop(ContextPtr ctx);
  libp2p::Task<void> maintainPath(ContextPtr ctx, pathChannel* p);
  libp2p::Task<void> maintainPass(ContextPtr ctx, pathChannel* p, ContextPtr wake);
  libp2p::Task<void> prewarmPunchPath(ContextPtr ctx, pathChannel* p);
  libp2p::Task<void> warmAuthLoop(ContextPtr ctx);
  libp2p::Task<void> warmAuthOnce(ContextPtr ctx);
  libp2p::Task<void> warmRemainingPaths(ContextPtr ctx, libp2p::PeerId listener);
  libp2p::Task<void> probeRelayLoop(ContextPtr ctx);
  libp2p::Task<void> runStream(ContextPtr ctx, pathChannel* p, std::shared_ptr<streamStat> st);
  libp2p::Task<Result<activeListenerEntry>> lookupListener();
  // Waits `d`, or until the wake context ends; false only when ctx ended.
  libp2p::Task<bool> waitPathCycle(ContextPtr ctx, std::chrono::steady_clock::duration d,
                                   ContextPtr wake);
  void noteListenerSwitch(const std::shared_ptr<const PeerAddrs>& previous,
                          const libp2p::PeerId& next);
  authnet::AuthPath authPath(const pathChannel& p) const;
  std::string liveRelayOfPath(const pathChannel& p, const libp2p::PeerId& peer) const;
  std::string relayLegAddr(const pathChannel& p, const libp2p::PeerId& peer) const;

  // Constant after construction.
  const DialerDeps deps_;
  const dialerConfig cfg_;
  Clock& clock_;
  std::unique_ptr<TaskGroup> tasks_;
  RelayKnowledge relays_;

  std::vector<std::unique_ptr<pathChannel>> paths_;  // fixed after setupPaths()
  std::vector<PathHost> hosts_;                      // the services kept with the hosts

  SignalState signalState_;
  // What the dialer's own discovery and registry answers learnt of its signal.
  presence::SignalFacts signalFacts_{[](std::string_view line) { proclog::Log(line); }};
  AimState listenerState_;
  WakeEvent lookupWake_;

  mutable std::mutex preferredMu_;
  std::string preferredID_;  // guarded by preferredMu_

  std::mutex listenerWakeMu_;
  ContextPtr listenerWake_;  // guarded by listenerWakeMu_
};

// The wall-clock slot of a probe stream: the path's phase in the 10 s cycle plus, for slot
// n >= 1, min(n x 416666666 ns, 1250000000 ns).
std::chrono::nanoseconds probePhaseOffset(std::string_view pathName, int slot);
// The time from `now` to the next slot.
std::chrono::nanoseconds nextProbeSlotDelay(std::string_view pathName, int slot, WallTime now);
// The next probe size after a round of `round` length.
std::int64_t nextProbeSize(std::int64_t size, std::chrono::nanoseconds round, std::int64_t largest);

// The error text cut to 160 bytes and "..." when longer.
std::string cut(std::string_view text);

}  // namespace zv::dialer
