/*
 * Turns the account's list of machines into chat grants in access control. The gated entry claims
 * its turn under the mutex, releases it, awaits the same pass with a short deadline, then asks
 * access control about the peer. Nothing is awaited while the lock is held.
 */
#include "client/chat/circle.h"

namespace zv::chat {

Circle::Circle(Access& access, Account& account, Machine& machine, Forgotten& forgotten,
               const Clock& clock)
    : access_(access), account_(account), machine_(machine), forgotten_(forgotten), clock_(clock) {}

libp2p::Task<void> Circle::authorizeOwnMachinesForChat(libp2p::Clock::time_point deadline) {
  if (!access_.enabled()) co_return;
  const OwnMachines own = co_await account_.ownMachines(deadline);
  const std::string self = machine_.ownPeerId();
  for (const auto& id : own.ids) {
    if (id.empty() || id == self || forgotten_.recently(id, clock_.now())) continue;
    auto name = own.hostNames.find(id);
    access_.ensureChat(id, name == own.hostNames.end() ? std::string_view() : name->second);
    access_.markVia(id, "account");
  }
}

libp2p::Task<bool> Circle::admitIfInCircle(std::string peer) {
  if (!access_.enabled()) co_return false;
  {
    std::lock_guard lock(mu_);
    const WallTime now = clock_.now();
    // A zero lastStart_ means no pass has begun here yet; the gap counts from a pass's start, not
    // its end.
    if (running_ || (lastStart_ != WallTime{} && now - lastStart_ < kGateGap)) co_return false;
    running_ = true;
    lastStart_ = now;
  }
  // Clears running_ on every way out of the coroutine, exceptions included; left set, it would
  // refuse all later peers.
  struct Done {
    Circle& c;
    ~Done() {
      std::lock_guard lock(c.mu_);
      c.running_ = false;
    }
  } done{*this};
  co_await authorizeOwnMachinesForChat(libp2p::Clock::now() + kGatedPassLimit);
  co_return access_.connAllowed(peer);
}

}  // namespace zv::chat
