/*
 * Works out what one allowlist entry may do each time it is asked, without changing the entry.
 * grantsOf fills one slot per capability, taking the explicit grant where there is one and
 * legacyGrant otherwise, and grantFor searches that same result, so a listing and a single look-up
 * agree. Stored modes are normalised on the way out, not repaired in place.
 */
#include "client/access/auth_user.h"

#include "core/text/space.h"

namespace zv::access {

namespace {
AuthGrant legacyGrant(const AuthUser& u, std::string_view cap) {
  bool on = false;
  if (cap == kChat) {
    on = true;
  } else if (cap == kDesktop) {
    // An unset desktop flag follows control, while desktop = false refuses it even when control is
    // true.
    on = u.desktop.value_or(u.control);
  } else if (cap == kControl) {
    on = u.control;
  } else if (cap == kProxy) {
    on = u.proxy;
  } else if (cap == kShell) {
    on = u.shell;
  }
  return AuthGrant{std::string(on ? kForever : kDeny), 0};
}
}  // namespace

std::array<std::pair<std::string_view, AuthGrant>, 7> AuthUser::grantsOf() const {
  std::array<std::pair<std::string_view, AuthGrant>, 7> out;
  for (std::size_t i = 0; i < kAllCapabilities.size(); ++i) {
    auto cap = kAllCapabilities[i];
    auto it = grants.find(std::string(cap));
    if (it != grants.end()) {
      // Just the mode is normalised; until passes through, so {"ASK", 77} comes out as {"deny",
      // 77}.
      out[i] = {cap, AuthGrant{normalizeGrantMode(it->second.mode), it->second.until}};
    } else {
      out[i] = {cap, legacyGrant(*this, cap)};
    }
  }
  return out;
}

AuthGrant AuthUser::grantFor(std::string_view capability) const {
  for (auto& [cap, g] : grantsOf()) {
    if (cap == capability) return g;
  }
  return {};
}

FileScope AuthUser::fileScopeOf() const {
  if (!scope) return FileScope{"", std::string(kWriteRead)};
  return FileScope{std::string(text::trimAsciiSpace(scope->root)),
                   normalizeWriteMode(scope->write)};
}

std::string shortId(std::string_view id) {
  if (id.size() <= 12) return std::string(id);
  return "\u2026" + std::string(id.substr(id.size() - 10));
}

}  // namespace zv::access
