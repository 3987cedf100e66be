// The allowlist's time texts: the "added" stamp (local RFC 3339 with seconds and offset) and
// the expiry label people see ("forever", or local "2026-05-04 17:30").
#pragma once

#include <cstdint>
#include <string>

#include "core/base/clock.h"

namespace zv::access {

std::string nowStampAuth(WallTime now);
// 0 for the zero time, else unix seconds; and back (the zero time for 0).
std::int64_t timeToUnixAuth(WallTime t);
WallTime unixToTimeAuth(std::int64_t s);
std::string expiryLabel(std::int64_t unixSeconds);

}  // namespace zv::access
