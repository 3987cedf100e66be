/*
 * Keeps one timestamped address per peer in a map behind a mutex: note() trims and overwrites it,
 * and get() turns the stored time into an age.
 */
#include "client/machines/seen_addrs.h"

#include "core/text/space.h"

namespace zv::machines {

zvSeenAddrs::zvSeenAddrs(const Clock& clock) : clock_(clock) {}

void zvSeenAddrs::note(std::string_view peer, std::string_view addr) {
  const std::string_view a = text::trimBytes(addr, " \t\r\n\v\f");
  if (peer.empty() || a.empty()) return;
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  // The sweep drops only expired entries, so with 512 fresh peers nothing goes and the map grows
  // past kSweepAt.
  if (by_.size() >= kSweepAt) {
    std::erase_if(by_, [now](const auto& kv) { return now - kv.second.when > kKeep; });
  }
  by_.insert_or_assign(std::string(peer), Seen{std::string(a), now});
}

std::pair<std::string, std::int64_t> zvSeenAddrs::get(std::string_view peer) const {
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = by_.find(peer);
  // An expired entry is hidden here but not erased, so size() still counts it. At exactly 24 hours
  // an entry is still returned.
  if (it == by_.end() || now - it->second.when > kKeep) return {"", 0};
  return {it->second.addr,
          std::chrono::duration_cast<std::chrono::seconds>(now - it->second.when).count()};
}

std::size_t zvSeenAddrs::size() const {
  std::lock_guard lock(mu_);
  return by_.size();
}

}  // namespace zv::machines
