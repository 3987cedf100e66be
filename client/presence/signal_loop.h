// The signal loop: keeps this machine known to the signal server. Each pass discovers the
// signal when needed, connects to it, reserves on the relays the signal names (or on the
// signal itself when it names none), and registers. It waits 30 s after a pass that holds a
// reservation and 10 s otherwise; a wake (regWake) ends that wait at once, while the 10 s
// waits after a failed discovery or connection are not shortened. After 3 connect or
// reservation failures in a row it discovers the signal again, unless -signal named it.
// With neither -signal nor -web there is no signal to find: the loop says so once (log line
// and status) and then only waits, an hour at a time, until its context ends.
//
// The loop runs on one thread (run() blocks until its context ends); everything it needs
// from the host, the stores and the clock comes through SignalLoopDeps, so tests drive it
// with fakes. state() and goodbye() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/presence/peer_addrs.h"
#include "client/presence/registry_exchange.h"
#include "client/presence/relay_holds.h"
#include "client/presence/signal_discovery.h"
#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/session/session.h"

namespace zv::presence {

class GoodbyeSlot;

inline constexpr std::chrono::seconds kRegisterEvery{30};
inline constexpr std::chrono::seconds kRegisterEveryUnreserved{10};
inline constexpr std::chrono::seconds kSignalRetry{10};
inline constexpr std::chrono::seconds kSignalConnectLimit{15};
inline constexpr int kRediscoverAfter = 3;
// The wait of a pass when no signal is configured; nothing is tried when it ends.
inline constexpr std::chrono::seconds kNoSignalIdle = std::chrono::hours(1);

// A wake channel of capacity one that carries no data. send() never waits; a send while a
// wake is pending is dropped. Any thread may use it.
class WakeChannel {
 public:
  enum class WaitEnd { kElapsed, kWoken, kCancelled };
  void send();
  // Waits `d`, or until a wake (when `wakeable`) or the end of ctx. A pending wake is used up.
  WaitEnd wait(const ContextPtr& ctx, std::chrono::steady_clock::duration d, bool wakeable);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

class SignalLoopDeps {
 public:
  virtual ~SignalLoopDeps() = default;
  // One discovery attempt (ResolveOnceWithRelays).
  virtual Result<Resolved> discover() = 0;
  // The signal's version as discovery or a reply last reported it; "" when unknown.
  virtual std::string signalVersion() = 0;
  virtual std::vector<libp2p::Multiaddr> publicAddrs(const std::vector<libp2p::Multiaddr>& a) = 0;
  // Connected to the peer over a plain (not limited) connection.
  virtual bool connected(const libp2p::PeerId& peer) = 0;
  // Connects, plain TCP first, within `limit`.
  virtual Status connect(const PeerAddrs& signal, std::chrono::seconds limit) = 0;
  // A new connection to the signal: logs it and returns the connection's remote addresses.
  virtual std::string onConnected(const PeerAddrs& signal) = 0;
  // What the registration carries besides the relay fields.
  virtual RegisterFacts registerFacts() = 0;
  virtual const RegisterSinks& registerSinks() = 0;
  // The reply of a registration, or null when it failed.
  virtual void noteSignalWarning(const wire::RegistryResp* resp) = 0;
  virtual WakeChannel::WaitEnd wait(std::chrono::seconds d, bool wakeable) = 0;
  virtual WallClock::time_point now() = 0;
};

class SignalLoop {
 public:
  struct Options {
    std::string signalFlag;  // the -signal text; empty for web discovery
    std::string webURL;
    std::string tenant;
    // Where the dialer and the status lines read the signal; may be null.
    std::shared_ptr<session::SignalPeerState<PeerAddrs>> signalState;
  };
  SignalLoop(Options opts, SignalLoopDeps& deps, RelayHolds& holds, RegistryLink& link,
             LogHook log);

  // Passes until ctx ends. See also maintainListener.
  void run(const ContextPtr& ctx);
  // One pass including its wait; false when the wait was ended by the context.
  bool pass();

  struct State {
    std::string status;
    WallClock::time_point retryAt{};  // zero when no retry is due
    std::string route;                // the connection's remote addresses
    WallClock::time_point expiry{};   // the soonest reservation expiry; zero when none
    int held = 0;
    int failures = 0;
    bool discovered = false;
  };
  State state() const;

  // The address information the loop last dialled; nullopt before the first discovery.
  std::optional<PeerAddrs> dial() const;
  // The goodbye: "unregister" to the signal last dialled; nothing before the first discovery.
  void goodbye();

 private:
  std::vector<RelayTagged> targets() const;
  void countFailure();
  // Copies the status line and retry time to the shared signal state.
  void publishStatus();
  bool registerPass();
  // The pass of a loop with no signal configured: says so the first time, then waits.
  bool idleWithoutSignal();

  const Options opts_;
  SignalLoopDeps& deps_;
  RelayHolds& holds_;
  RegistryLink& link_;
  const LogHook log_;

  // Only on the loop's thread.
  std::optional<PeerAddrs> discovered_;
  std::vector<RelayTagged> announced_;
  bool saidNoSignal_ = false;

  mutable std::mutex mu_;
  std::optional<PeerAddrs> dial_;  // guarded by mu_; read by the goodbye
  State state_;                    // guarded by mu_
};

// The signal loop's task: arms the goodbye in `slot` first (so that from now on the process
// says goodbye to whichever signal the loop last dialled), then runs `startServices` (the
// process-wide stores and tasks that go with the signal loop), then the loop until ctx ends.
void maintainListener(const ContextPtr& ctx, std::shared_ptr<SignalLoop> loop, GoodbyeSlot& slot,
                      const std::function<void()>& startServices);

// "[listener] totals: %d frames, %.1f KB received".
std::string totalsLine(std::uint64_t frames, std::uint64_t bytes);
// Logs totalsLine every 30 s until ctx ends; blocks its thread.
void runTotalsLogger(const ContextPtr& ctx, const std::atomic<std::uint64_t>& frames,
                     const std::atomic<std::uint64_t>& bytes, const LogHook& log);

}  // namespace zv::presence
