// Tickets through which the native window's web view loads a conversation's media from the
// loopback server: 32 lower-case hexadecimal characters from 16 bytes of the secure random
// source, each naming one absolute file path, valid for 30 minutes from issue and usable any
// number of times until then. Expired tickets go when they are looked up or when a later
// ticket is issued; none survive a restart.
// Any thread; one lock held only for the table work.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace zv::media {

struct zvMediaTicket {
  std::string path;
  WallTime until;
};

class zvMediaTicketStore {
 public:
  static constexpr std::chrono::minutes kLifetime{30};

  explicit zvMediaTicketStore(const Clock& clock) : clock_(clock) {}

  // Fails only when the secure random source cannot be used.
  Result<std::string> issue(std::string path);
  // The ticket's path while it is valid.
  std::optional<std::string> lookup(const std::string& ticket);

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, zvMediaTicket, std::less<>> tickets_;  // guarded by mu_
};

}  // namespace zv::media
