// The peer list's neighbours as the composition root gives them: the signal's registry through
// the attached presence, address look-ups, the allowlist, the chat area's unread counts, the
// nicknames, and (once an account client exists) the roster and the account's machines. The
// chat area's own-account circle reads its own devices from the same peer groups.
//
// Any thread may call any method.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "client/chat/deps.h"
#include "client/peers/nicknames.h"
#include "client/peers/peer_list.h"
#include "client/presence/peer_lookup.h"
#include "client/service/chat_wiring.h"
#include "core/runtime/blocking_pool.h"

namespace zv::service {

// Runs the coroutine on `ex` and waits for it on this thread until the deadline; nullopt when
// the deadline came first (the coroutine runs on to its own limit, holding what it uses).
template <class T>
std::optional<T> waitTask(boost::asio::any_io_executor ex, libp2p::Task<T> task,
                          std::chrono::steady_clock::time_point deadline);

// The registry exchange as a blocking call, within the deadline (at most 15 s).
Result<wire::RegistryResp> askSignalBlocking(const PresenceSlot& presence,
                                             boost::asio::any_io_executor ex, wire::RegistryReq req,
                                             std::chrono::steady_clock::time_point deadline);

// The chat area's own machines: the own devices of the peer groups, worked out on the
// blocking pool.
class CircleAccount final : public chat::Account {
 public:
  CircleAccount(BlockingPool& pool, std::function<peers::PeerGroups(peers::Deadline)> groups)
      : pool_(pool), groups_(std::move(groups)) {}
  libp2p::Task<chat::OwnMachines> ownMachines(libp2p::Clock::time_point deadline) override;

 private:
  BlockingPool& pool_;
  std::function<peers::PeerGroups(peers::Deadline)> groups_;
};

}  // namespace zv::service

#include "client/service/peer_wiring_impl.h"
