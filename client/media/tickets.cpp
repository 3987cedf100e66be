/*
 * issue() stores a random key with its path and expiry, and lookup() hands back a copy of the path
 * until that time has passed.
 */
#include "client/media/tickets.h"

#include <sodium.h>

#include <array>
#include <boost/algorithm/hex.hpp>
#include <cstdint>
#include <iterator>

namespace zv::media {

Result<std::string> zvMediaTicketStore::issue(std::string path) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return makeError("the secure random source is unavailable");
  std::array<std::uint8_t, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string ticket;
  boost::algorithm::hex_lower(raw.begin(), raw.end(), std::back_inserter(ticket));
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  std::erase_if(tickets_, [now](const auto& kv) { return kv.second.until < now; });
  tickets_[ticket] = zvMediaTicket{std::move(path), now + kLifetime};
  return ticket;
}

std::optional<std::string> zvMediaTicketStore::lookup(const std::string& ticket) {
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  // The comparison is strict, as in issue(): a ticket still works at the exact moment of `until`.
  if (it->second.until < now) {
    tickets_.erase(it);
    return std::nullopt;
  }
  return it->second.path;
}

}  // namespace zv::media
