// The listener's presence at the signal: the relay client on the listener host, the
// reservation table, the signal loop (which arms the process goodbye first) and the status
// the "/api/relays" route reads. The loop is sequential code that blocks between passes, so
// it runs on the blocking pool, in a task group of its own under `tasks`. Destroying the
// presence stops the loop and waits for it; the goodbye (runGoodbye) must run before the host
// goes away.
//
//   auto presence = presence::startSignalPresence(tasks, rt.blocking(), {host, roomId}, p);
//   measure::RelayLegsService legs(tasks, host, presence->holds(), gate);   // over its table
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/presence/registry_exchange.h"
#include "client/presence/relay_holds.h"
#include "client/presence/signal_ask.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/json/json_fwd.h"
#include "core/runtime/blocking_pool.h"
#include "core/runtime/task_group.h"
#include "libp2p/host/host.h"

namespace zv::presence {

struct SignalParams {
  std::string signal, web, tenant, region;
};

// What the presence needs from the rest of the program.
struct SignalPresenceDeps {
  libp2p::HostPtr host;               // the listener host
  std::function<std::string()> room;  // the current circle id ("" for none)
  // The machine name registrations carry (the owner's choice; blank: the host name).
  std::function<std::string()> machineName;
  BlockingPool* blocking = nullptr;  // where the loop runs (required)
  // The account assertion registrations carry, the roster their replies give, and every
  // registration's reply (null when it failed) for the signal's warning. Each may be empty.
  std::function<std::optional<wire::AccountAssert>()> assertion;
  std::function<void(const std::vector<wire::RosterEntry>&)> putRoster;
  std::function<void(const wire::RegistryResp*)> noteWarning;
  // What other areas add to every registration (contact codes, the sealing key); may be empty.
  std::function<void(RegisterFacts&)> registration;
  // Where an accepted registration's contact codes taken, mailed knocks and held chat lines
  // go (the roster goes to putRoster, the signal's build is the presence's own).
  RegisterSinks sinks;
  LogHook log;       // the presence's log lines; the process log when empty
  LogHook relayLog;  // the relay client's own lines (may be empty)
};

// How the signal connection looks to the owner ("/api/info").
struct SignalView {
  std::string summary;  // "connected", else the loop's status ("discovering" when it has
                        // none), with " (retry 8s)" while a retry is due
  std::string route;    // the connection's remote addresses; "" while not connected
  WallClock::time_point relayExpiry{};  // the soonest reservation end; zero when none
};

class SignalPresence {
 public:
  virtual ~SignalPresence() = default;
  // The "/api/relays" answer: {"relays": rows, "direct": counts by transport}.
  virtual json::Json relays() const = 0;
  // The reservation table (the relay-leg measurement reads it).
  virtual RelayHolds& holds() = 0;
  virtual SignalView view() const = 0;
  // `askSignal` on the signal the loop found (see signal_ask.h).
  virtual SignalAsk asker() const = 0;
  // The signal peer the loop found; nullopt before discovery.
  virtual std::optional<libp2p::PeerId> signalPeer() const = 0;
  // Registers again at once (after a sign-in, so the fresh assertion goes out).
  virtual void wake() = 0;
};

// The summary text of a view: "connected" when the signal is known, else the status or
// "discovering", followed by " (retry <countdown>)" while a retry is due.
std::string signalSummary(bool known, std::string_view status, WallClock::time_point retryAt,
                          WallClock::time_point now);

std::unique_ptr<SignalPresence> startSignalPresence(TaskGroup& tasks, SignalPresenceDeps deps,
                                                    const SignalParams& p);

}  // namespace zv::presence
