/*
 * Bridges coroutines and blocking code both ways: a registry request is waited for on the calling
 * thread, and a blocking peer-group look-up is awaited through the pool.
 */
#include "client/service/peer_wiring.h"

#include <algorithm>

#include "core/runtime/blocking_pool.h"

namespace zv::service {

Result<wire::RegistryResp> askSignalBlocking(const PresenceSlot& presence,
                                             boost::asio::any_io_executor ex, wire::RegistryReq req,
                                             std::chrono::steady_clock::time_point deadline) {
  auto ask = presence.asker();
  if (!ask) return makeError(Errc::kClosed, std::string(presence::kNoSignalYet));
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so 2.9 s left gives 2 s; a deadline already past gives 1 s and 40 s
  // gives 15 s.
  const auto limit = std::clamp(left, std::chrono::seconds(1), std::chrono::seconds(15));
  // With 0.4 s left the ask may run 0.6 s past the deadline; the extra second lets its own result
  // still arrive.
  auto r = waitTask(ex, ask(std::move(req), limit), deadline + std::chrono::seconds(1));
  if (!r) return makeError(Errc::kTimeout, "the signal did not answer in time");
  return std::move(*r);
}

libp2p::Task<chat::OwnMachines> CircleAccount::ownMachines(libp2p::Clock::time_point deadline) {
  std::function<chat::OwnMachines()> work = [this, deadline] {
    const peers::PeerGroups g = groups_(deadline);
    chat::OwnMachines out;
    out.ids.assign(g.own.begin(), g.own.end());
    for (const auto& id : g.own) {
      // A machine without a known host name stays in ids and just has no hostNames entry.
      auto h = g.hostNames.find(id);
      if (h != g.hostNames.end()) out.hostNames[id] = h->second;
    }
    return out;
  };
  co_return co_await offload(pool_, std::move(work));
}

}  // namespace zv::service
