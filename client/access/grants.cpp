/*
 * Makes grants and judges them against a time the caller passes in. newGrant normalises the mode
 * before it looks at it, while live and decide compare the stored mode exactly, so unknown text is
 * refused there too.
 */
#include "client/access/grants.h"

#include <algorithm>

namespace zv::access {

bool isCapability(std::string_view name) {
  return std::find(kAllCapabilities.begin(), kAllCapabilities.end(), name) !=
         kAllCapabilities.end();
}

std::string normalizeGrantMode(std::string_view mode) {
  if (mode == kAsk || mode == kForever || mode == kUntil) return std::string(mode);
  return std::string(kDeny);
}

bool AuthGrant::live(std::int64_t now) const {
  if (mode == kForever) return true;
  // An end of 0 already fails now < until at any present time; until > 0 matters only for a clock
  // set before 1970.
  return mode == kUntil && until > 0 && now < until;
}

// allowed always equals live(now), and ask is set only for "ask", so the two are never true
// together. Both false means a plain refusal.
AuthGrant::Decision AuthGrant::decide(std::int64_t now) const {
  if (mode == kForever) return {true, false};
  if (mode == kUntil) return {until > 0 && now < until, false};
  if (mode == kAsk) return {false, true};
  return {false, false};
}

AuthGrant newGrant(std::string_view mode, std::int64_t now) {
  AuthGrant g{normalizeGrantMode(mode), 0};
  if (g.mode == kUntil) g.until = now + kUntilGrantSeconds;
  return g;
}

}  // namespace zv::access
