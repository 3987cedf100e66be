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
#include <string>

#include "client/presence/relay_holds.h"
#include "client/presence/signal_ask.h"
#include "core/base/context.h"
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
  BlockingPool* blocking = nullptr;   // where the loop runs (required)
  LogHook relayLog;                   // the relay client's own lines (may be empty)
};

class SignalPresence {
 public:
  virtual ~SignalPresence() = default;
  // The "/api/relays" answer: {"relays": rows, "direct": counts by transport}.
  virtual json::Json relays() const = 0;
  // The reservation table (the relay-leg measurement reads it).
  virtual RelayHolds& holds() = 0;
  // `askSignal` on the signal the loop found (see signal_ask.h).
  virtual SignalAsk asker() const = 0;
};

std::unique_ptr<SignalPresence> startSignalPresence(TaskGroup& tasks, SignalPresenceDeps deps,
                                                    const SignalParams& p);

}  // namespace zv::presence
